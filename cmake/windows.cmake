# The third-party targets of the Windows build, under the names the Linux
# build's find_package calls give them: the libraries scripts/windows-deps.sh
# cross-built, and Debian's header-only libraries through a folder of links
# (never /usr/include itself, whose C library headers would shadow MinGW's).

if(NOT QUILLORY_WINDOWS_DEPS OR NOT EXISTS ${QUILLORY_WINDOWS_DEPS}/deps.cmake)
  message(FATAL_ERROR "QUILLORY_WINDOWS_DEPS must name the folder scripts/windows-deps.sh printed")
endif()
include(${QUILLORY_WINDOWS_DEPS}/deps.cmake)

# The program's manifest is a resource.
enable_language(RC)

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(entry asio asio.hpp nlohmann spdlog fmt toml++ CLI)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${host_headers}/${entry} SYMBOLIC)
endforeach()

function(quillory_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE ${host_headers})
  target_compile_definitions(${name} INTERFACE ${ARGN})
endfunction()
quillory_header_target(fmt::fmt FMT_HEADER_ONLY)
quillory_header_target(spdlog::spdlog)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
quillory_header_target(nlohmann_json::nlohmann_json)
quillory_header_target(CLI11::CLI11)
quillory_header_target(tomlplusplus::tomlplusplus)
quillory_header_target(quillory_asio_headers)

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${QUILLORY_OPENSSL_ROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLORY_OPENSSL_ROOT}/include
  # Its random source and certificate store calls.
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")

set(GTest_DIR ${QUILLORY_GTEST_ROOT}/lib/cmake/GTest)

add_library(qrcodegen::qrcodegen STATIC IMPORTED GLOBAL)
set_target_properties(qrcodegen::qrcodegen PROPERTIES
  IMPORTED_LOCATION ${QUILLORY_QRCODEGEN_ROOT}/lib/libqrcodegencpp.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLORY_QRCODEGEN_ROOT}/include/qrcodegen)

# The window: GLFW (Win32 back end) and Dear ImGui with its GLFW and OpenGL 3
# back ends, included the way Debian's packages lay them out (<imgui.h>,
# <backends/…>, <stb_truetype.h>, <GLFW/glfw3.h>).
add_library(PkgConfig::GLFW STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::GLFW PROPERTIES
  IMPORTED_LOCATION ${QUILLORY_GLFW_ROOT}/lib/libglfw3.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLORY_GLFW_ROOT}/include
  INTERFACE_LINK_LIBRARIES "gdi32;user32;shell32")
add_library(OpenGL::GL INTERFACE IMPORTED GLOBAL)
set_target_properties(OpenGL::GL PROPERTIES INTERFACE_LINK_LIBRARIES opengl32)
add_library(PkgConfig::IMGUI STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::IMGUI PROPERTIES
  IMPORTED_LOCATION ${QUILLORY_IMGUI_ROOT}/lib/libimgui.a
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLORY_IMGUI_ROOT}/include/imgui;${QUILLORY_IMGUI_ROOT}/include/stb"
  INTERFACE_LINK_LIBRARIES "PkgConfig::GLFW;OpenGL::GL")

# libpng for the window tests' screenshots, on Debian's MinGW zlib.
add_library(PNG::PNG STATIC IMPORTED GLOBAL)
set_target_properties(PNG::PNG PROPERTIES
  IMPORTED_LOCATION ${QUILLORY_LIBPNG_ROOT}/lib/libpng16.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLORY_LIBPNG_ROOT}/include
  INTERFACE_LINK_LIBRARIES /usr/x86_64-w64-mingw32/lib/libz.a)
set(PNG_FOUND TRUE)
