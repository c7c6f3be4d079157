# What `cmake --install` puts under the prefix, and the Debian package `./run package`
# builds from it (CPack):
#   bin/                          the component programs and the tools
#   share/movo_localization/idl   the interface definitions (with the laser module as
#                                 configured by MOVO_LASER_IDL_PREFIX)
#   share/movo_localization/conf  sample rtc.conf files
#   share/movo_localization/maps  the sample map, as an image and as a map.yaml
#   share/movo_localization/routes  the simulated robot's sample route
include(GNUInstallDirs)
set(MOVO_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME})

set(movo_installed_programs
  GridHostComp PoseFinderComp LogPlayerComp SimRobotComp PoseRecorderComp rtsys
  pose_finder_offline pose_start_search movo_sim_log movo_eval run_scan_fit movo_map_export
  movo_result_window LocalizationViewComp)
foreach(program ${movo_installed_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

file(GLOB movo_idl_files ${PROJECT_SOURCE_DIR}/idl/*.idl)
install(FILES ${movo_idl_files} ${PROJECT_BINARY_DIR}/idl/generated/LaserRangeSensorData.idl
        DESTINATION ${MOVO_SHARE_DIR}/idl)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/idl/rtc DESTINATION ${MOVO_SHARE_DIR}/idl
        FILES_MATCHING PATTERN "*.idl")
install(FILES ${PROJECT_SOURCE_DIR}/conf/rtc.conf ${PROJECT_SOURCE_DIR}/conf/rtc.hosts.conf
        DESTINATION ${MOVO_SHARE_DIR}/conf)
install(FILES ${PROJECT_SOURCE_DIR}/maps/sample_map.png ${PROJECT_SOURCE_DIR}/maps/sample_map.yaml
        DESTINATION ${MOVO_SHARE_DIR}/maps)
install(FILES ${PROJECT_SOURCE_DIR}/tools/sim/routes/sample_tour.txt
        DESTINATION ${MOVO_SHARE_DIR}/routes)
# RT system profiles to start from (rtsys up / down, the system editor).
install(FILES ${PROJECT_SOURCE_DIR}/systems/demo_system.xml
              ${PROJECT_SOURCE_DIR}/systems/community_system.xml
        DESTINATION ${MOVO_SHARE_DIR}/systems)
# Other parts of the project add their shared files with
#   install(FILES ... DESTINATION ${MOVO_SHARE_DIR}/<folder>)

# The Debian package: stripped binaries (CMake drops the build tree's run paths on
# install); the shared libraries they need are found by dpkg-shlibdeps and declared as
# Depends.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME movo-localization)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Movo localization maintainers <maintainers@movo.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "RT-Components that localize a mobile robot in a known map (map server, particle-filter localizer, tools)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The naming service the components register in; not linked, so not found above.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "omniorb-nameserver")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
