# Install-time step: writes the desktop entry with the executable's full
# path under the prefix being installed to, and installs it.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/cuewright-sync-bridge")
# A path with characters the Exec key reserves is quoted, its ", `, $ and \
# escaped; a desktop file's string escapes each \ once more.
if(exec MATCHES "[ \t\"'\\<>~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
set(CUEWRIGHT_DESKTOP_EXEC "${exec}")
configure_file("${CUEWRIGHT_DESKTOP_TEMPLATE}" "${CUEWRIGHT_DESKTOP_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${CUEWRIGHT_DESKTOP_OUTPUT}")
