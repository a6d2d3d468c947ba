# Dependencies from Debian's packages. The Windows build is cross-compiled:
# header-only libraries are taken from the host's /usr/include through a
# folder of their own, so no other host header leaks into a mingw build.
find_package(Threads REQUIRED)

find_path(VVT_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VVT_NLOHMANN_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev (scripts/setup.sh)")
endif()
set(VVT_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${VVT_THIRD_PARTY_INCLUDE})
if(NOT EXISTS ${VVT_THIRD_PARTY_INCLUDE}/nlohmann)
  file(CREATE_LINK ${VVT_NLOHMANN_DIR}/nlohmann ${VVT_THIRD_PARTY_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(vvt_json INTERFACE)
target_include_directories(vvt_json SYSTEM INTERFACE ${VVT_THIRD_PARTY_INCLUDE})

# Warnings for our own code.
add_library(vvt_warnings INTERFACE)
target_compile_options(vvt_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# The window is WebKitGTK on this machine; the Windows build carries the core only.
if(NOT WIN32)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
    pkg_check_modules(BROTLI IMPORTED_TARGET libbrotlidec libbrotlienc)
  endif()
  # GTK's flags export every symbol of the program for GtkBuilder's signal
  # look-up, which the program does not use.
  if(TARGET PkgConfig::WEBKIT)
    get_target_property(VVT_WEBKIT_LINK_OPTIONS PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
    if(VVT_WEBKIT_LINK_OPTIONS)
      list(REMOVE_ITEM VVT_WEBKIT_LINK_OPTIONS "-Wl,--export-dynamic")
      set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${VVT_WEBKIT_LINK_OPTIONS}")
    endif()
  endif()
endif()
if(WEBKIT_FOUND AND BROTLI_FOUND)
  set(VVT_WITH_WINDOW ON)
else()
  set(VVT_WITH_WINDOW OFF)
endif()
