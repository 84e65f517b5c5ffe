# The Windows resources of the installer (talvixinstaller.rc): the manifest
# that keeps it from asking for administrator rights, its icon and version.

# Writes talvixinstallerversion.h, which gives the resource script the
# version. scripts/check-win32 runs this file on its own to do just that:
#   cmake -DVERSION=1.21 -DOUTPUT=folder/talvixinstallerversion.h -P windowsresources.cmake
function(talvix_write_version_header version output)
  # A version resource holds four numbers: 1.21 becomes 1,21,0,0.
  string(REPLACE "." ";" parts "${version}")
  list(APPEND parts 0 0 0)
  list(SUBLIST parts 0 4 parts)
  string(REPLACE ";" "," TALVIX_VERSION_NUMBERS "${parts}")
  set(TALVIX_VERSION_STRING "${version}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/talvixinstallerversion.h.in" "${output}"
                 @ONLY)
endfunction()

# Compiles the resources into an executable when building for Windows, with
# the project's version.
function(talvix_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  set(folder "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  talvix_write_version_header("${PROJECT_VERSION}" "${PROJECT_BINARY_DIR}/talvixinstallerversion.h")
  target_sources(${target} PRIVATE "${folder}/talvixinstaller.rc")
  target_include_directories(${target} PRIVATE "${folder}" "${PROJECT_BINARY_DIR}")
  # The resource compiler reads these, but no build tool sees it do so.
  set_source_files_properties("${folder}/talvixinstaller.rc" TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS "${folder}/talvixinstaller.manifest;${folder}/images/talvix.ico")
  if(MSVC)
    # The manifest comes with the resources; the linker must not add a second one.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  talvix_write_version_header("${VERSION}" "${OUTPUT}")
endif()
