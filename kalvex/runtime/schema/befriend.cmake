# Lets ZQM4R::LayoutCheck (M4RSchema.h) see the private fields of the generated
# structs, so their offsets are checked against the generated code itself.
# Usage: cmake -DFILE=<m4r_generated.h> -P befriend.cmake
file(READ ${FILE} text)
string(REPLACE "\n private:\n" "\n private:\n  friend struct LayoutCheck;\n" text "${text}")
file(WRITE ${FILE} "${text}")
