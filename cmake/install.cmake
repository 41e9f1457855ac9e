# What `cmake --install` puts where (the GNU layout under the prefix), the man pages rendered
# from docs/man/<program>.1.scd, and the Debian packages that cpack builds from the same rules.
#
# Every installed program is in one list, ORVELIS_INSTALLED_PROGRAMS, with the package it
# belongs to: orvelis and every C++ program of tools/ in "core", the launchers named below in
# "tools". The install test, the man page test and the package contents test all read that
# list (written to ${CMAKE_BINARY_DIR}/installed_programs.txt), so a program added here is
# installed, needs its man page and is looked for in its package. A launcher under tools/ with
# a Python package beside it is added by naming both below (ORVELIS_LAUNCHERS,
# ORVELIS_PYTHON_PACKAGES), its Debian dependencies in ORVELIS_TOOLS_DEPENDS, and writing
# docs/man/<launcher>.1.scd.

include(GNUInstallDirs)

# The two Debian packages: "core" holds the programs an acquisition PC needs (no Python),
# "tools" the analysis and campaign tools with their Python and GNU parallel dependencies.
set(ORVELIS_CORE_PROGRAMS orvelis ${ORVELIS_CXX_TOOLS})
# Launchers under tools/, installed as they are into bin/.
set(ORVELIS_LAUNCHERS orvelis-batch orvelis-plot orvelis-live)
# Python packages under tools/ that the launchers import, installed into
# lib/python3/dist-packages/ (the launchers look there, beside their own bin/).
set(ORVELIS_PYTHON_PACKAGES orvelisplot orvelislive)
# Debian packages the tools need besides the core package (libjs-chart.js: the plotting
# library the live viewer's page loads from this machine).
set(ORVELIS_TOOLS_DEPENDS python3 python3-numpy python3-matplotlib python3-scipy parallel
    libjs-chart.js)

set(ORVELIS_INSTALLED_PROGRAMS)
foreach(program ${ORVELIS_CORE_PROGRAMS})
    list(APPEND ORVELIS_INSTALLED_PROGRAMS "${program} core")
endforeach()
foreach(program ${ORVELIS_LAUNCHERS})
    list(APPEND ORVELIS_INSTALLED_PROGRAMS "${program} tools")
endforeach()
list(JOIN ORVELIS_INSTALLED_PROGRAMS "\n" programs_text)
file(WRITE ${CMAKE_BINARY_DIR}/installed_programs.txt
     "# program package (read by the install, man page and package tests)\n${programs_text}\n")

install(TARGETS ${ORVELIS_CORE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT core)
foreach(launcher ${ORVELIS_LAUNCHERS})
    install(PROGRAMS tools/${launcher} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endforeach()
foreach(package ${ORVELIS_PYTHON_PACKAGES})
    install(DIRECTORY tools/${package} DESTINATION lib/python3/dist-packages COMPONENT tools
            PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
endforeach()
install(PROGRAMS tools/slurm/orvelis-array.sbatch DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT tools)
install(FILES README.md docs/network-input.md docs/event-output.md docs/example_map.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT core)

# Man pages: scdoc renders each docs/man/<program>.1.scd at build time, gzip packs it as
# Debian keeps man pages (-n: no time stamp, so a rebuild gives the same bytes).
# ON needs scdoc, AUTO renders them when scdoc is found, OFF leaves them out (the install and
# the packages then have none, which the package test reports).
set(ORVELIS_MAN_PAGES AUTO CACHE STRING "Render the man pages (scdoc): ON, OFF or AUTO")
set_property(CACHE ORVELIS_MAN_PAGES PROPERTY STRINGS ON OFF AUTO)
if(NOT ORVELIS_MAN_PAGES STREQUAL "OFF")
    find_program(ORVELIS_SCDOC scdoc)
endif()
if(NOT ORVELIS_MAN_PAGES STREQUAL "OFF" AND NOT ORVELIS_SCDOC)
    if(ORVELIS_MAN_PAGES STREQUAL "ON")
        message(FATAL_ERROR "scdoc renders the man pages: bash tools/setup.sh build installs it")
    endif()
    message(STATUS "scdoc not found: no man pages (bash tools/setup.sh build installs it)")
endif()
if(ORVELIS_SCDOC AND NOT ORVELIS_MAN_PAGES STREQUAL "OFF")
    set(pages)
    foreach(entry ${ORVELIS_INSTALLED_PROGRAMS})
        string(REPLACE " " ";" entry "${entry}")
        list(GET entry 0 program)
        list(GET entry 1 component)
        set(source ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${program}.1.scd)
        set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
        add_custom_command(
            OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && gzip -n -9 -c \"$2\" > \"$2.gz\""
                    ${ORVELIS_SCDOC} ${source} ${page}
            DEPENDS ${source}
            COMMENT "Rendering the man page of ${program}"
            VERBATIM)
        list(APPEND pages ${page}.gz)
        install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${pages})
endif()

# Debian packages (each description: its summary line, then the long text): cpack -G DEB in the build folder writes orvelis_<version>_<arch>.deb (the
# core component, its library dependencies found by dpkg-shlibdeps) and
# orvelis-tools_<version>_all.deb (the tools component, scripts only).
set(CPACK_PACKAGE_NAME orvelis)
set(CPACK_PACKAGE_VENDOR "ORVELIS")
set(CPACK_PACKAGE_CONTACT "ORVELIS maintainers <orvelis@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_CORE_PACKAGE_NAME orvelis)
set(CPACK_DEBIAN_CORE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CORE_DESCRIPTION
    "batch processor for spectrometric detector pulses of a two-branch preamplifier
orvelis reads the HIGH and LOW pulse files of a two-branch preamplifier (or
receives the pulse pairs over UDP), fuses the branches, measures energy and
pulse shape, and counts every pulse into energy against discrimination
parameter matrices. With it come orvelis-send (streams a pair to a receiver),
orvelis-merge (adds up the results of many runs) and orvelis-sim (simulates
pulse pairs).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvelis-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_ARCHITECTURE all)
list(JOIN ORVELIS_TOOLS_DEPENDS ", " tools_depends)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "orvelis (= ${PROJECT_VERSION}), ${tools_depends}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "slurm-client")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "plots and campaigns of orvelis runs
orvelis-plot draws the PSD map, spectra, figure of merit per energy slice and
a one-page report of a run (Python 3 with numpy, matplotlib and scipy);
orvelis-batch runs orvelis on many pulse file pairs with GNU parallel and
merges them; orvelis-live shows a running orvelis in the browser. A Slurm job
array script is in /usr/share/doc/orvelis/examples.")
include(CPack)
cpack_add_component(core DISPLAY_NAME "orvelis programs")
cpack_add_component(tools DISPLAY_NAME "orvelis plots and campaigns")
