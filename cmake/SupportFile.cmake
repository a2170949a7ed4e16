# The seven files the program carries and writes out next to itself are built
# into one folder, build/support/, under their fixed names. Libraries find each
# other there through RUNPATH $ORIGIN, as they do next to the program.
set(VELTROX_SUPPORT_DIR ${CMAKE_BINARY_DIR}/support)

# veltrox_support_file(<target> <file name>): give a shared library or an
# executable its carried name and put it into the support folder.
function(veltrox_support_file target file_name)
  get_filename_component(stem ${file_name} NAME_WE)
  get_filename_component(suffix ${file_name} LAST_EXT)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${stem}
    PREFIX ""
    SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${VELTROX_SUPPORT_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${VELTROX_SUPPORT_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
endfunction()

# veltrox_export_only(<target> <version script>): the carried libraries are
# built with hidden visibility and mark what they export (EFD_API,
# VELTROX_PROXY_API); the linker version script then keeps everything else out
# of the dynamic symbol table, including what libraries linked into them mark
# visible themselves (Boost's error categories, static libraries).
function(veltrox_export_only target script)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
