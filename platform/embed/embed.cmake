# quarvelin_embed(<target> DIR <folder> NAMESPACE <ns> SYMBOL <name> ORDER <root entries...>)
# Compiles <folder> into <target> as the constant tree `const platform::embed::Tree
# <ns>::<name>`. ORDER lists the folder's root entries in the order they are stored and
# must name each exactly once (the build fails otherwise); a directory's entries are
# stored sorted by name. The source is generated again whenever a file of the folder
# changes, appears or goes.
function(quarvelin_embed target)
  cmake_parse_arguments(QE "" "DIR;NAMESPACE;SYMBOL" "ORDER" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${QE_DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${QE_SYMBOL}_embedded.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND embed_gen ${out} ${QE_DIR} ${QE_NAMESPACE} ${QE_SYMBOL} ${QE_ORDER}
    DEPENDS embed_gen ${files}
    COMMENT "Embedding ${QE_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PUBLIC platform_embed)
endfunction()
