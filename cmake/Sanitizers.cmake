if(TERVO_SANITIZE)
  list(JOIN TERVO_SANITIZE "," _tervo_sanitizers)
  add_compile_options(-fsanitize=${_tervo_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tervo_sanitizers})
  if("undefined" IN_LIST TERVO_SANITIZE)
    # WebKit's JavaScriptCore is built without RTTI. When it releases a std::shared_ptr, the
    # dynamic linker binds it to our instrumented copy of libstdc++'s inline release function,
    # whose vptr check finds no type in JavaScriptCore's vtable and stops the program.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  if("thread" IN_LIST TERVO_SANITIZE)
    # Asio's and libstdc++'s fences are not understood by ThreadSanitizer; g++ warns about each.
    add_compile_options(-Wno-tsan)
  endif()
endif()
