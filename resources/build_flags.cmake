# Debian's build flags, as dpkg-buildflags gives them to a package built
# on this machine, with all hardening on: stack protector, format checks,
# _FORTIFY_SOURCE, RELRO and bind-now (lintian looks for the last three in
# the packages' binaries). The build type keeps its own optimisation and
# debug level (dpkg's -O2 -g are left out) and source paths stay whole;
# fortify only where the build type optimises. The sanitizer build takes
# none of it: its runtime replaces the checked functions fortify calls.
option(ACMETER_DEB_BUILDFLAGS "Harden with Debian's dpkg-buildflags (off: the compiler's defaults)" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(ACMETER_DEB_BUILDFLAGS AND NOT ACMETER_SANITIZE)
  if(NOT DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: built without Debian's hardening (apt-get install dpkg-dev)")
  else()
    foreach(kind CXXFLAGS CPPFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all"
                ${DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-O|^-g$|^-f(file|debug|macro)-prefix-map=")
      set(deb_${kind} ${flags})
    endforeach()
    list(FILTER deb_CPPFLAGS EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
    # C and C++ get the same flags from dpkg-buildflags.
    add_compile_options(${deb_CXXFLAGS} ${deb_CPPFLAGS}
                        "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
    add_link_options(${deb_LDFLAGS})
    list(JOIN deb_CXXFLAGS " " shown)
    list(JOIN deb_CPPFLAGS " " preprocessed)
    list(JOIN deb_LDFLAGS " " linked)
    message(STATUS "Debian's build flags: ${shown} ${preprocessed} -D_FORTIFY_SOURCE=2 (but in Debug), ${linked}")
  endif()
endif()
