# Install-time step of the browser-hosts component: writes the system-wide
# host manifests naming the executables under the prefix being installed to
# (DESTDIR is not part of it), and installs them into the browsers' own
# folders, which lie outside the prefix (Chrome's, for the package, into
# CUEWRIGHT_CHROME_HOSTS_STAGED).
file(REMOVE_RECURSE "${CUEWRIGHT_HOSTS_STAGE}")
execute_process(
  COMMAND "${CUEWRIGHT_HOSTS_GENERATOR}" "${CMAKE_INSTALL_PREFIX}/bin" "${CUEWRIGHT_HOSTS_STAGE}"
  OUTPUT_VARIABLE written RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot write the browser host manifests (${result})")
endif()
string(REGEX REPLACE "\n$" "" written "${written}")
string(REPLACE "\n" ";" written "${written}")
foreach(file IN LISTS written)
  get_filename_component(folder "${file}" DIRECTORY)
  # A package may not ship files in /etc/opt: its maintainer scripts copy
  # Chrome's manifests there from the package's own tree.
  if(folder STREQUAL "etc/opt/chrome/native-messaging-hosts" AND CUEWRIGHT_CHROME_HOSTS_STAGED)
    string(REGEX REPLACE "^/+" "" folder "${CUEWRIGHT_CHROME_HOSTS_STAGED}")
  endif()
  file(INSTALL DESTINATION "/${folder}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${CUEWRIGHT_HOSTS_STAGE}/${file}")
endforeach()
