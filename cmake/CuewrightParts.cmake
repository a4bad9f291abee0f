# cuewright_add_parts(<folder>... [PLATFORM <folder>...] [REQUIRED <folder>...])
# Adds subfolders of the current folder, in the order given. Each keyword
# applies to the folders after it, up to the next keyword:
#   (none), REQUIRED    added always;
#   PLATFORM            added only with CUEWRIGHT_PLATFORM.
# A listed folder that must exist and does not, and a folder here with a
# CMakeLists.txt that no list names, stop the configuration: a misspelt name
# never skips a part unseen.
function(cuewright_add_parts)
  # Names carry a prefix: the added folders see this function's variables.
  set(_parts_mode REQUIRED)
  set(_parts_names "")
  set(_parts_modes "")
  foreach(_parts_arg IN LISTS ARGN)
    if(_parts_arg MATCHES "^(REQUIRED|PLATFORM)$")
      set(_parts_mode ${_parts_arg})
    else()
      list(APPEND _parts_names ${_parts_arg})
      list(APPEND _parts_modes ${_parts_mode})
    endif()
  endforeach()

  set(_parts_dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB _parts_found LIST_DIRECTORIES false RELATIVE ${_parts_dir} ${_parts_dir}/*/CMakeLists.txt)
  foreach(_parts_file IN LISTS _parts_found)
    get_filename_component(_parts_folder ${_parts_file} DIRECTORY)
    if(NOT _parts_folder IN_LIST _parts_names)
      message(FATAL_ERROR "${_parts_dir}/${_parts_folder} has a CMakeLists.txt, but "
        "${_parts_dir}/CMakeLists.txt does not list it: add it to the cuewright_add_parts call")
    endif()
  endforeach()

  set(_parts_added "")
  foreach(_parts_name _parts_mode IN ZIP_LISTS _parts_names _parts_modes)
    if(EXISTS ${_parts_dir}/${_parts_name}/CMakeLists.txt)
      if(CUEWRIGHT_PLATFORM OR NOT _parts_mode STREQUAL "PLATFORM")
        list(APPEND _parts_added ${_parts_name})
      endif()
    else()
      message(FATAL_ERROR "${_parts_dir}/CMakeLists.txt lists '${_parts_name}', but "
        "${_parts_dir}/${_parts_name}/CMakeLists.txt does not exist: correct the name")
    endif()
  endforeach()
  foreach(_parts_name IN LISTS _parts_added)
    add_subdirectory(${_parts_name})
  endforeach()
endfunction()
