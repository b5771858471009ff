# Models through the six functions of the stand-in plug-in, and in process on
# the same stand-in platform.
zq_add_gtest(plugin_road
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_test.cpp ${PROJECT_SOURCE_DIR}/tools/m4r_run/SampleModel.cpp
  DEPS zq_public_headers zq_model_writer zq_test_support zq_firmware_stand_in ${CMAKE_DL_LIBS}
  LABELS plugin threaded)
target_include_directories(plugin_road PRIVATE ${PROJECT_SOURCE_DIR}/tools/m4r_run
  ${PROJECT_SOURCE_DIR}/tests/support/standin)
target_compile_definitions(plugin_road PRIVATE ZQ_STAND_IN_PLUGIN_PATH="$<TARGET_FILE:zq_m4r_stand_in>")
add_dependencies(plugin_road zq_m4r_stand_in)
