# Run by CPack once it has written the Windows zips (CPACK_POST_BUILD_SCRIPTS).
# CPack adds a folder's entry once for each component with files in it (bin/
# twice, for the DLL and the tools), which some unzip programs complain of;
# each zip is unpacked and written again, every entry once, under the same
# top-level folder.
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${zip}" NAME_WE)
  set(dir "${CPACK_TOPLEVEL_DIRECTORY}/tidy/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${dir}")
  file(GLOB top RELATIVE "${dir}" "${dir}/*")
  file(REMOVE "${zip}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip -- ${top}
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot write ${zip} again")
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
