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
# One staged copy per destination, so that installs into different trees can run at once.
string(MAKE_C_IDENTIFIER "$ENV{DESTDIR}${unitDir}" destination)
set(unit "${heartbeatUnitStaging}/${destination}/heartbeatd.service")
configure_file("${heartbeatUnitTemplate}" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${unitDir}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${heartbeatUnitStaging}/${destination}")
