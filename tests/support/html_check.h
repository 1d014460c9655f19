// Reading a written HTML document back with libxml2's HTML parser, for the report tests: parser
// errors, the headings in order, the rows of a table, and every reference a browser would fetch
// when the document is opened.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

struct HtmlDoc {
  bool parsed = false;
  // Parser errors and warnings, except unknown tags (the parser predates <header>, <svg>, ...).
  std::vector<std::string> errors;
  std::string lang;                  // the html element's lang attribute
  std::vector<std::string> h2;       // text of every h2, in document order
  std::vector<std::string> outside;  // what a browser would load from elsewhere on opening
  std::string text;                  // text content of the body
  // Rows (cell texts) of the first table after the first h2 whose text starts with `heading`;
  // empty when there is none.
  std::vector<std::vector<std::string>> table_after(const std::string& heading) const;

  struct Node {
    std::string name;
    std::string text;
    int depth = 0;
  };
  std::vector<Node> nodes;  // elements in document order (name, text content)
};

HtmlDoc parse_html(const std::string& html);

}  // namespace corvane::test
