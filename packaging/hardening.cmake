# Release builds take the hardening flags Debian builds its network daemons with, from dpkg-buildflags.
# Stack protector, format checks, fortified buffer calls, PIE, full RELRO and BIND_NOW: every
# hardening feature, without the debug and optimisation flags (the build type sets those) and
# without the reproducibility path maps (nothing here is built for the archive). Fortify at level 3
# rather than 2: at level 2 every buffer call here is proven in bounds at compile time, so none is
# checked at run time (and hardening-check finds no fortified call); level 3 checks the calls whose
# sizes are known only at run time too.
find_program(HEARTBEAT_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(heartbeatBuildflagsEnv
  "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
  "DEB_CPPFLAGS_MAINT_STRIP=" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2" "DEB_LDFLAGS_MAINT_STRIP="
  "DEB_CPPFLAGS_MAINT_APPEND=-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${heartbeatBuildflagsEnv} ${HEARTBEAT_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(heartbeatHardening${kind} UNIX_COMMAND "${flags}")
endforeach()
add_compile_options(${heartbeatHardeningCPPFLAGS} ${heartbeatHardeningCXXFLAGS})
add_link_options(${heartbeatHardeningLDFLAGS})
message(STATUS "Hardening flags: ${heartbeatHardeningCPPFLAGS} ${heartbeatHardeningCXXFLAGS} ${heartbeatHardeningLDFLAGS}")

# Debian's compiler builds position-independent executables by default; asked for explicitly here
# so that another compiler or a changed default cannot drop it.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
