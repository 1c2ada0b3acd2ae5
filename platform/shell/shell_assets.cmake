# quarvelin_shell_assets(<target> DIR <folder> NAMESPACE <ns> SYMBOL <name> FILES <file>...
#                        [SCRIPTS <file>...])
# Compiles the page files of <folder> into <target> as a shell asset record: Brotli streams
# under "/<file>", in the order given, and the script hashes of SCRIPTS. The source defines
# <ns>::<name>_FILES, <name>_GLOBAL_HASHES and <name>_PAGE_HASHES (see shell/context.hpp).
function(quarvelin_shell_assets target)
  cmake_parse_arguments(QA "" "DIR;NAMESPACE;SYMBOL" "FILES;SCRIPTS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${QA_SYMBOL}_assets.cpp)
  set(deps)
  foreach(f IN LISTS QA_FILES QA_SCRIPTS)
    list(APPEND deps ${QA_DIR}/${f})
  endforeach()
  set(scripts)
  if(QA_SCRIPTS)
    set(scripts --scripts ${QA_SCRIPTS})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND shell_assets_gen ${out} ${QA_DIR} ${QA_NAMESPACE} ${QA_SYMBOL} ${QA_FILES} ${scripts}
    DEPENDS shell_assets_gen ${deps}
    COMMENT "Compressing the pages of ${QA_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PUBLIC platform_shell)
endfunction()
