#include "methods.h"

#include <cstring>

namespace quelm::python::methods {

Parameters::Parameters(const char* qualified, std::string_view params) : function(qualified) {
  size_t required = 0;
  bool defaulted = false;
  while (!params.empty()) {
    const size_t comma = params.find(',');
    std::string_view item = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      QUELM_INVARIANT(!defaulted, "a parameter without a default after one with a default");
      ++required;
    } else {
      defaulted = true;
    }
    names.emplace_back(item.substr(0, eq));
  }
  QUELM_INVARIANT(names.size() <= MAX_PARAMETERS, "a method with too many parameters");
  for (const std::string& n : names) c_names.push_back(n.c_str());
  signature = args::Signature{function.c_str(), c_names, required};
}

namespace detail {

const char* python_name(const Method& m) {
  const char* dot = std::strchr(m.qualified, '.');
  QUELM_INVARIANT(dot != nullptr, "a method named without its class");
  return dot + 1;
}

const char* docstring(const Method& m) {
  if (m.doc == nullptr) return nullptr;
  std::string params = m.params;
  if (m.binding == Binding::Instance) params = params.empty() ? "$self" : "$self, " + params;
  auto* text = new std::string(concat(std::string_view(python_name(m)), "(", params, ")\n--\n\n",
                                      std::string_view(m.doc)));
  return text->c_str();
}

PyMethodDef method_def(const Method& m, PyCFunction entry) {
  int flags = METH_FASTCALL | METH_KEYWORDS;
  if (m.binding == Binding::Static) flags |= METH_STATIC;
  return PyMethodDef{python_name(m), entry, flags, docstring(m)};
}

}  // namespace detail

}  // namespace quelm::python::methods
