# The code page 935 table's rules, one file for the generator and the table
# test (tests/decode_table_test.cpp).
target_compile_definitions(unit_tests PRIVATE
  CP935_TABLE_RULES="${PROJECT_SOURCE_DIR}/scripts/cp935_rules.txt")

# Regenerates the rows of every page in memory and fails when a committed
# file (module/cp935_rows.h, host/src/cp935_single_bytes.h, module/cpN_rows.h)
# differs or a page's rows break its rules. Exit 77 (skipped): the C library
# here lacks a converter a page is generated from.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME cp935_table_generator_check
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen_cp935_table.py --check)
  set_tests_properties(cp935_table_generator_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
