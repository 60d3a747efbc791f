# vorn_install_program(TARGET DESTINATION): installs a program built on vorn's
# libraries into DESTINATION (relative to the prefix) with a run path
# relative to the program itself ($ORIGIN/../lib from bin/), so an installed
# tree runs from whatever prefix it was installed to, without
# LD_LIBRARY_PATH. An absolute library directory is used as it is.
function(vorn_install_program target destination)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_rpath "${CMAKE_INSTALL_LIBDIR}")
  elseif(IS_ABSOLUTE "${destination}")
    set(_rpath "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH _rel "/prefix/${destination}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(_rpath "$ORIGIN/${_rel}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_rpath}")
  install(TARGETS ${target} RUNTIME DESTINATION "${destination}")
endfunction()
