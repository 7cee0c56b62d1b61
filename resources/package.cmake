# The Debian package: cpack -G DEB in the build directory, or
#   cmake --build build --target package
# gives acmeter_<version>_amd64.deb. Installing it changes no user groups.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME acmeter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ACMETER_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)   # acmeter_1.1.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ACMETER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console for an AC panel meter on a serial line (Modbus RTU)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "acmeter is the Modbus RTU master of an AC panel meter wired to a serial
port. Five times a second it reads the meter's holding registers and shows
the measured value, the alarm lamps, the transmitter output, the link lamp
and every setting; the operator picks a setting, enters a value and
confirms, and acmeter clamps, scales and writes it.

The package also carries acmeter-cli, the meter from a shell (read,
watch as JSON or CSV lines, set one setting, several meters on one line),
and acmeter-sim, a simulated meter on a pseudo-terminal.

Serial devices belong to the group dialout: the user needs to be a member
of it (sudo usermod -aG dialout $USER).")
# Libraries from dpkg-shlibdeps; the 7-segment face of the read-backs is a
# font nothing links to: without it they silently lose it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dseg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only what the install rules name, with the owner and modes Debian expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
