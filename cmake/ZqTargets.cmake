# Helpers shared by every folder of the build.

# A folder joins the build once it has a CMakeLists.txt.
function(zq_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# A subsystem library from every .cpp of a folder: an object library (what the
# plug-in is linked from) and a static library over the same objects (what tests
# and tools link).
#   zq_add_library(name DIR dir [INCLUDES ...] [DEPS ...])
function(zq_add_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS;INCLUDES;SOURCES" ${ARGN})
  set(srcs ${A_SOURCES})
  if(A_DIR)
    file(GLOB_RECURSE globbed CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
    list(APPEND srcs ${globbed})
  endif()
  zq_simd_sources(srcs ${srcs})
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name}_objs OBJECT ${srcs})
  target_include_directories(${name}_objs PUBLIC ${A_INCLUDES})
  target_link_libraries(${name}_objs PUBLIC ${A_DEPS})
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objs>)
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZQ_PLUGIN_PARTS ${name}_objs)
endfunction()

# A GoogleTest program; every test runs as its own process inside a fresh
# HOME, TMPDIR and working folder (see tests/support/isolate.sh).
# RESOURCE_LOCK keeps its tests from running beside others that name it.
#   zq_add_gtest(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r])
function(zq_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ZQ_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZQ_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(emu ${PROJECT_SOURCE_DIR}/tests/support/isolate.sh)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND emu ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emu}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # One label joining all of them: gtest_discover_tests keeps only the first
  # value of a list property, and ctest's -L/-LE match labels as patterns.
  set(labels ${A_LABELS})
  list(PREPEND labels all)
  list(JOIN labels "," labels)
  set(properties TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
  if(A_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
  if("threaded" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZQ_THREADED_TESTS ${name})
  endif()
endfunction()

# Folders shared by several owners include every *.cmake fragment they hold,
# so each owner adds its own fragment instead of editing a common list.
macro(zq_include_fragments)
  file(GLOB _zq_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_zq_fragment IN LISTS _zq_fragments)
    include(${_zq_fragment})
  endforeach()
endmacro()

# Sources named *_avx2.cpp are the x86-64 AVX2/FMA fast paths, *_avx512.cpp
# the AVX-512F ones and *_avx512vnni.cpp those that also use AVX-512 BW, VL and
# VNNI (each chosen at run time by CPU feature); *_neon.cpp the AArch64 ones and
# *_dotprod.cpp those using the dot-product extension (chosen at run time).
# Each is built only for its architecture, with the flags it needs.
function(zq_simd_sources out)
  set(x86 "x86_64|AMD64")
  set(arm "aarch64|arm64")
  set(result "")
  foreach(src IN LISTS ARGN)
    set(flags "")
    set(arch "")
    if(src MATCHES "_avx2\\.cpp$")
      set(arch ${x86})
      set(flags "-mavx2;-mfma")
    elseif(src MATCHES "_avx512\\.cpp$")
      set(arch ${x86})
      set(flags "-mavx2;-mfma;-mavx512f")
    elseif(src MATCHES "_avx512vnni\\.cpp$")
      set(arch ${x86})
      set(flags "-mavx2;-mfma;-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni")
    elseif(src MATCHES "_neon\\.cpp$")
      set(arch ${arm})
    elseif(src MATCHES "_dotprod\\.cpp$")
      set(arch ${arm})
      set(flags "-march=armv8.2-a+dotprod")
    endif()
    if(arch STREQUAL "" OR CMAKE_SYSTEM_PROCESSOR MATCHES "${arch}")
      if(flags)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${flags}")
      endif()
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
