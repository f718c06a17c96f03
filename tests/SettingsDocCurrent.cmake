# Fails while the committed docs/settings.md differs from what the settings table generates.
# Run with -DGENERATOR=<settings-markdown> -DPAGE=<docs/settings.md> -DOUT=<scratch file>.
execute_process(COMMAND ${GENERATOR} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "settings-markdown failed (${status})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${PAGE} ${OUT} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "docs/settings.md is stale: the settings table changed. Regenerate it with "
                      "`cmake --build --preset dev --target settings-doc` and commit it.")
endif()
