# The module loader over small module libraries built here from one source,
# each variant a row: its name, the capability word it reports and what it
# really exports (see fake_module.cpp).
set(cda_fake_dir ${CMAKE_CURRENT_BINARY_DIR}/fake_modules)
set(cda_fake_targets "")
function(cda_fake_module name)
  cmake_parse_arguments(A "" "" "DEFS;LINK" ${ARGN})
  add_library(cda_fake_${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fake_module.cpp)
  target_include_directories(cda_fake_${name} PRIVATE ${PROJECT_SOURCE_DIR}/cda/include)
  target_compile_definitions(cda_fake_${name} PRIVATE ${A_DEFS})
  target_link_options(cda_fake_${name} PRIVATE ${A_LINK})
  set_target_properties(cda_fake_${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${cda_fake_dir})
  set(cda_fake_targets ${cda_fake_targets} cda_fake_${name} PARENT_SCOPE)
endfunction()

# Every capability group but the auxiliary one.
set(cda_all_caps 0x371F)
cda_fake_module(alpha DEFS FAKE_NAME="alpha" FAKE_CAPS=${cda_all_caps})
cda_fake_module(beta DEFS FAKE_NAME="beta" FAKE_CAPS=${cda_all_caps})
cda_fake_module(zero DEFS FAKE_NAME="zero" FAKE_CAPS=0 FAKE_EXPORTS=${cda_all_caps})
cda_fake_module(nocaps DEFS FAKE_NAME="nocaps" FAKE_CAPS=0x4 FAKE_NO_CAPS)
cda_fake_module(noname DEFS FAKE_NAME="noname" FAKE_CAPS=0x4 FAKE_NO_NAME)
cda_fake_module(longname
  DEFS FAKE_NAME="a_module_name_that_runs_past_the_field" FAKE_CAPS=0x4)
cda_fake_module(pcie DEFS FAKE_NAME="pcie_drv_linux" FAKE_CAPS=0x331C FAKE_EXPORTS=0x3318)
cda_fake_module(aux DEFS FAKE_NAME="aux" FAKE_CAPS=0x8004 FAKE_AUX)
cda_fake_module(reg16 DEFS FAKE_NAME="reg16" FAKE_CAPS=0x2)
cda_fake_module(reg32 DEFS FAKE_NAME="reg32" FAKE_CAPS=0x4)
cda_fake_module(block DEFS FAKE_NAME="block" FAKE_CAPS=0x10)
# Announces 32-bit registers only, though it has every other entry point.
cda_fake_module(bare
  DEFS FAKE_NAME="bare" FAKE_CAPS=0x4 FAKE_EXPORTS=${cda_all_caps} FAKE_NO_DEVSTRUCT)
cda_fake_module(empty DEFS FAKE_NAME="empty" FAKE_CAPS=0x4 FAKE_DEVICES=0)
# Stays mapped after dlclose.
cda_fake_module(sticky DEFS FAKE_NAME="sticky" FAKE_CAPS=0x4 LINK -Wl,-z,nodelete)

zq_add_gtest(cda_mod_loader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mod_loader_test.cpp
  DEPS zq_cda zq_test_support ${CMAKE_DL_LIBS})
target_compile_definitions(cda_mod_loader PRIVATE CDA_FAKE_MODULE_DIR="${cda_fake_dir}")
add_dependencies(cda_mod_loader ${cda_fake_targets})
