# Transliteration libraries for the engine tests, one per answer of
# "transliterate", plus one without the symbol; unit_tests gets their paths.
set(_engine_translit_modes ZERO=1 EMPTY=2 PAIR=3 LACKING=4 FULL=5 OVERSIZED=6 HUGE=7 ODD=8)
set(_engine_translit_paths "")
foreach(entry IN LISTS _engine_translit_modes)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 mode)
  string(TOLOWER "${name}" lname)
  set(target engine_translit_${lname})
  add_library(${target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/engine_translit_fixture.c)
  target_compile_definitions(${target} PRIVATE TRANSLIT_MODE=${mode})
  set_target_properties(${target} PROPERTIES
    PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
  add_dependencies(unit_tests ${target})
  list(APPEND _engine_translit_paths "ENGINE_TRANSLIT_${name}=\"$<TARGET_FILE:${target}>\"")
endforeach()

add_library(engine_translit_nosym SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/engine_translit_nosym.c)
set_target_properties(engine_translit_nosym PROPERTIES
  PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
add_dependencies(unit_tests engine_translit_nosym)
list(APPEND _engine_translit_paths
  "ENGINE_TRANSLIT_NOSYM=\"$<TARGET_FILE:engine_translit_nosym>\""
  "ENGINE_TRANSLIT_ABSENT=\"${CMAKE_CURRENT_BINARY_DIR}/fixtures/no-such-library.so\""
  "ENGINE_FIXTURE_DIR=\"${CMAKE_CURRENT_BINARY_DIR}/fixtures\"")
target_compile_definitions(unit_tests PRIVATE ${_engine_translit_paths})
