# The M4R schema in a namespace of its own, for the fuzz targets' object API.
# Usage: cmake -DIN=<m4r.fbs> -DOUT=<copy> -P fuzz_schema.cmake
file(READ ${IN} text)
string(REPLACE "namespace ZQM4R;" "namespace ZQM4RFuzz;" text "${text}")
file(WRITE ${OUT} "${text}")
