# Writes the world outline table as a byte array the map model links in.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from data/world-outline.mwm1; do not edit.\n#include <cstddef>\nnamespace live_map {\nextern const unsigned char world_outline[] = {\n${bytes}\n};\nextern const std::size_t world_outline_size = ${size};\n}  // namespace live_map\n")
