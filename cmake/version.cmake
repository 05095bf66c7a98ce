# The build text is the abbreviated commit and its date with the UTC offset,
# fixed when the project is configured.
set(KVN_BUILD_TEXT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%h %ci"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _kvn_git OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _kvn_git_rc ERROR_QUIET)
  if(_kvn_git_rc EQUAL 0 AND NOT _kvn_git STREQUAL "")
    set(KVN_BUILD_TEXT "${_kvn_git}")
  endif()
endif()
set(KVN_PRODUCT_VERSION "${PROJECT_VERSION}")
