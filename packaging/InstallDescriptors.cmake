# Runs at install time (cmake --install, CPack): writes the example PassThru
# descriptors with FUNCTION_LIB naming the library under the prefix actually
# installed to, which is only known now. Not registered: users copy one to
# ~/.passthru or /etc/passthru.
#   BRISA_DESCRIPTORS  example descriptor files
#   BRISA_WORK         folder to write the rewritten copies to
#   BRISA_LIBDIR       library folder relative to the prefix
#   BRISA_DEST         destination folder relative to the prefix
set(written)
foreach(src IN LISTS BRISA_DESCRIPTORS)
  file(READ "${src}" json)
  string(REGEX MATCH "\"FUNCTION_LIB\" *: *\"[^\"]*\"" entry "${json}")
  if(NOT entry)
    message(FATAL_ERROR "${src}: no FUNCTION_LIB entry")
  endif()
  string(REGEX REPLACE ".*\"([^\"]*)\"$" "\\1" old "${entry}")
  get_filename_component(lib "${old}" NAME)
  string(REPLACE "${entry}" "\"FUNCTION_LIB\": \"${CMAKE_INSTALL_PREFIX}/${BRISA_LIBDIR}/${lib}\"" json "${json}")
  get_filename_component(name "${src}" NAME)
  file(WRITE "${BRISA_WORK}/${name}" "${json}")
  list(APPEND written "${BRISA_WORK}/${name}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BRISA_DEST}" TYPE FILE FILES ${written})
