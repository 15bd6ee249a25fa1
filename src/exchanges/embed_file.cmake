# Turns the file INPUT into a C++ source OUTPUT that defines the bytes as a
# constant array, so the program carries the table inside itself.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],){32}" "\\0\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n\nnamespace ixsentry {\n\nextern const unsigned char embeddedExchangePrefixes[];\nextern const std::size_t embeddedExchangePrefixesSize;\n\nconst unsigned char embeddedExchangePrefixes[] = {\n${bytes}0x00};\nconst std::size_t embeddedExchangePrefixesSize = ${byteCount};\n\n}  // namespace ixsentry\n")
