if(TERVO_SANITIZE)
  list(JOIN TERVO_SANITIZE "," _tervo_sanitizers)
  add_compile_options(-fsanitize=${_tervo_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tervo_sanitizers})
  if("thread" IN_LIST TERVO_SANITIZE)
    # Asio's and libstdc++'s fences are not understood by ThreadSanitizer; g++ warns about each.
    add_compile_options(-Wno-tsan)
  endif()
endif()
