# Install step: writes heartbeatd.service with ExecStart naming the binary where it was just installed.
function(heartbeatUnderPrefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

heartbeatUnderPrefix(binDir "${heartbeatBinDir}")
heartbeatUnderPrefix(unitDir "${heartbeatUnitDir}")
set(HEARTBEAT_BINARY "${binDir}/heartbeatd")
configure_file("${heartbeatUnitTemplate}" "${heartbeatUnitStaging}/heartbeatd.service" @ONLY)
file(INSTALL "${heartbeatUnitStaging}/heartbeatd.service" DESTINATION "${unitDir}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
