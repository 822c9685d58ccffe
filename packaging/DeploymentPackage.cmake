# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE). scripts/package --deployment
# FILE passes FILE as VOXANE_PACKAGE_DEPLOYMENT: the package then carries the publisher's settings
# as /etc/voxane-downloader/deployment.json, and a relative caBundle that FILE names beside it, all
# of them conffiles, so that dpkg keeps a player's edits on an upgrade. Every player of the machine
# reads them, so they are readable by all.
cmake_policy(SET CMP0057 NEW)  # IN_LIST: cpack reads this file without the project's policies
if(NOT DEFINED VOXANE_PACKAGE_DEPLOYMENT OR VOXANE_PACKAGE_DEPLOYMENT STREQUAL "")
  return()
endif()

set(source "${VOXANE_PACKAGE_DEPLOYMENT}")
if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
  message(FATAL_ERROR "--deployment ${source}: no such file")
endif()
file(READ "${source}" document)
string(JSON type ERROR_VARIABLE problem TYPE "${document}")
if(problem OR NOT type STREQUAL "OBJECT")
  message(FATAL_ERROR "--deployment ${source}: not a JSON object ${problem}")
endif()

set(folder etc/voxane-downloader)
set(stage "${CPACK_PACKAGE_DIRECTORY}/deployment-stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${folder}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY_FILE "${source}" "${stage}/${folder}/deployment.json")
file(CHMOD "${stage}/${folder}/deployment.json" PERMISSIONS ${readable})
set(conffiles "/${folder}/deployment.json\n")

string(JSON bundle ERROR_VARIABLE problem GET "${document}" caBundle)
if(NOT problem AND NOT bundle STREQUAL "")
  if(IS_ABSOLUTE "${bundle}")
    message(WARNING "--deployment ${source}: caBundle ${bundle} is an absolute path; the package does not carry it")
  else()
    # Beside the installed file, at the same relative path: nothing may land outside its folder.
    string(REPLACE "\\" "/" parts "${bundle}")
    string(REPLACE "/" ";" parts "${parts}")
    if(".." IN_LIST parts OR "." IN_LIST parts OR "" IN_LIST parts)
      message(FATAL_ERROR "--deployment ${source}: caBundle ${bundle} must name a file in the deployment file's folder or below it")
    endif()
    get_filename_component(base "${source}" DIRECTORY)
    if(NOT EXISTS "${base}/${bundle}" OR IS_DIRECTORY "${base}/${bundle}")
      message(FATAL_ERROR "--deployment ${source}: caBundle ${base}/${bundle} is not a file")
    endif()
    get_filename_component(bundleFolder "${stage}/${folder}/${bundle}" DIRECTORY)
    file(MAKE_DIRECTORY "${bundleFolder}")
    file(COPY_FILE "${base}/${bundle}" "${stage}/${folder}/${bundle}")
    file(CHMOD "${stage}/${folder}/${bundle}" PERMISSIONS ${readable})
    string(APPEND conffiles "/${folder}/${bundle}\n")
  endif()
endif()

file(WRITE "${stage}/control/conffiles" "${conffiles}")
set(CPACK_INSTALLED_DIRECTORIES "${stage}/etc;/etc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${stage}/control/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
