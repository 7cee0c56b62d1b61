# The Debian packages: cpack -G DEB in the build directory, or
#   cmake --build build --target package
# gives one package per program, each with the libraries it links:
#   acmeter_<version>_amd64.deb       the window (Qt Widgets, the display fonts)
#   acmeter-cli_<version>_amd64.deb   the shell tool and Prometheus endpoint: QtCore, no GUI
#   acmeter-sim_<version>_amd64.deb   the simulated meter
# Installing them changes no user groups.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME acmeter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ACMETER_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL window cli sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)   # acmeter-cli_1.2.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ACMETER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description starts with its own summary line. CPack would
# put one summary before all three unless it is CPack's own default, which
# it leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
# Libraries from dpkg-shlibdeps, for each package its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only what the install rules name, with the owner and modes Debian expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Up to 1.1.0 one package "acmeter" carried all three programs: the new
# packages take their files over from it.
set(acmeter_split "acmeter (<< 1.2.0~)")

# The window. The 7-segment face of the read-backs is a font nothing links
# to: without it they silently lose it. The shell tool comes along unless
# refused (an operator scripts what the window shows); the simulator is
# for trying it without a meter.
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME acmeter)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-dseg")
# Qt's own dialogs and menus (Open, Save, Copy) in the window's Chinese.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS
    "fonts-dejavu-core, qt6-translations-l10n, acmeter-cli (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "acmeter-sim (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "console for an AC panel meter on a serial line (Modbus RTU)
acmeter is the Modbus RTU master of an AC panel meter wired to a serial
port. Five times a second it reads the meter's holding registers and shows
the measured value, the alarm lamps, the transmitter output, the link lamp
and every setting; the operator picks a setting, enters a value and
confirms, and acmeter clamps, scales and writes it.

The shell tool is in acmeter-cli, the simulated meter in acmeter-sim.

Serial devices belong to the group dialout: the user needs to be a member
of it (sudo usermod -aG dialout $USER).")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME acmeter-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_BREAKS ${acmeter_split})
set(CPACK_DEBIAN_CLI_PACKAGE_REPLACES ${acmeter_split})
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "AC panel meter from a shell, and for Prometheus (Modbus RTU)
acmeter-cli speaks to AC panel meters on a serial line with acmeter's
register map, scaling and checks, without a display or a GUI library:
read them, watch them as JSON or CSV lines, set one setting, and serve
their readings on GET /metrics for a Prometheus server. Several meters on
one RS-485 line are asked in turn.

An example systemd unit for the Prometheus endpoint and an example of its
configuration file (serve.toml) are in /usr/share/doc/acmeter-cli/examples;
the package enables nothing.

Serial devices belong to the group dialout.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME acmeter-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_BREAKS ${acmeter_split})
set(CPACK_DEBIAN_SIM_PACKAGE_REPLACES ${acmeter_split})
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "simulated AC panel meter on a pseudo-terminal (Modbus RTU)
acmeter-sim answers as an AC panel meter on a pseudo-terminal, with a
measured value that moves, alarms with hysteresis and delay, and faults
that can be switched on while it runs: for trying acmeter and acmeter-cli
without hardware.")
include(CPack)
