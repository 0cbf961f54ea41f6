# cmake -DOUTPUT=<file.cpp> -DINPUTS="name=path;..." -P embed_texts.cmake
# Writes one C++ source with each text as a NUL-terminated byte array, so the
# licence texts are part of the program without any file next to it.
set(body "// Generated from app/licenses by embed_texts.cmake; do not edit.\n#include <cstddef>\n\nnamespace quillory::licenses::data {\n")
foreach(entry ${INPUTS})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "extern const unsigned char ${name}[] = {\n${bytes}0x00};\nextern const std::size_t ${name}_size = ${size};\n")
endforeach()
string(APPEND body "}  // namespace quillory::licenses::data\n")
file(WRITE "${OUTPUT}" "${body}")
