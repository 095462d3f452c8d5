# quorvin_add_subdirectories(): adds each direct subfolder of the current source folder that has
# a CMakeLists.txt, in name order. Folders join the build by existing; no list to keep.
function(quorvin_add_subdirectories)
  file(GLOB entries LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(entry ${entries})
    if(IS_DIRECTORY "${entry}" AND EXISTS "${entry}/CMakeLists.txt")
      add_subdirectory("${entry}")
    endif()
  endforeach()
endfunction()
