# Configures the checkout on a machine that looks as if one test package were missing: a copy
# of the system's pkg-config folders without cpp-httplib.pc. Configure must pass (the program
# still builds) and name the package the tests miss.
# cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch folder> -P configure_check.cmake
execute_process(COMMAND pkg-config --variable pc_path pkg-config
                OUTPUT_VARIABLE pc_path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config gave no search path")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
string(REPLACE ":" ";" pc_dirs "${pc_path}")
foreach(dir ${pc_dirs})
  file(GLOB pcs ${dir}/*.pc)
  foreach(pc ${pcs})
    get_filename_component(name ${pc} NAME)
    if(NOT name STREQUAL "cpp-httplib.pc" AND NOT EXISTS ${WORK_DIR}/pc/${name})
      file(COPY ${pc} DESTINATION ${WORK_DIR}/pc)
    endif()
  endforeach()
endforeach()
if(NOT EXISTS ${WORK_DIR}/pc/gtk+-3.0.pc)
  message(FATAL_ERROR "the copy of the pkg-config folders holds no gtk+-3.0.pc")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${WORK_DIR}/pc PKG_CONFIG_PATH=
                        ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure failed without cpp-httplib.pc:\n${out}\n${err}")
endif()
string(FIND "${out}" "The tests are left out; missing: cpp-httplib (libcpp-httplib-dev)" at)
if(at EQUAL -1)
  message(FATAL_ERROR "configure did not name the missing package:\n${out}")
endif()
if(EXISTS ${WORK_DIR}/build/tests)
  message(FATAL_ERROR "the tests were configured without cpp-httplib")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "configure passed and named cpp-httplib")
