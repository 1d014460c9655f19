/*
 * Parses HTML in memory with libxml2 and flattens the element tree into a list in document order,
 * each entry with its text and depth. The same walk collects references that a browser would load
 * from outside the document. Headings and body text are then picked from the list, and table_after
 * searches it by depth, so nothing needs the libxml2 tree once parsing is done.
 */
#include "support/html_check.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace corvane::test {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string content(xmlNode* n) {
  // libxml2 returns an allocated copy that the caller must free; a null result becomes an empty
  // string.
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// Every url(...) in style text must point into the document itself (data: or #fragment).
void check_style(const std::string& css, const std::string& where, std::vector<std::string>& out) {
  // Lower-casing works byte by byte, so a position found in l is also valid in css, which supplies
  // the reported text.
  const std::string l = lower(css);
  if (l.find("@import") != std::string::npos) out.push_back(where + ": @import");
  for (std::size_t p = l.find("url("); p != std::string::npos; p = l.find("url(", p + 4)) {
    std::size_t q = p + 4;
    while (q < l.size() && (l[q] == ' ' || l[q] == '\'' || l[q] == '"')) ++q;
    if (l.compare(q, 5, "data:") != 0 && l.compare(q, 1, "#") != 0)
      out.push_back(where + ": " + css.substr(p, 60));
  }
}

void walk(xmlNode* n, int depth, HtmlDoc& doc) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    const std::string name = lower(reinterpret_cast<const char*>(n->name));
    // The entry is added before the children are walked, which gives document order. Its text
    // includes that of all descendants.
    doc.nodes.push_back({name, content(n), depth});
    static const char* kLoaders[] = {"script", "link",  "iframe", "object", "embed",
                                     "audio",  "video", "source", "base",   "frame"};
    for (const char* l : kLoaders)
      if (name == l) doc.outside.push_back("<" + name + ">");
    if (name == "style") check_style(content(n), "<style>", doc.outside);
    for (xmlAttr* a = n->properties; a; a = a->next) {
      const std::string an = lower(reinterpret_cast<const char*>(a->name));
      const std::string v = content(reinterpret_cast<xmlNode*>(a));
      const std::string lv = lower(v);
      const bool internal = lv.rfind("data:", 0) == 0 || lv.rfind("#", 0) == 0;
      if (an == "style") check_style(v, "<" + name + " style>", doc.outside);
      if ((an == "src" || an == "srcset" || an == "poster" || an == "data" || an == "background") &&
          !internal)
        doc.outside.push_back("<" + name + " " + an + "=" + v.substr(0, 60) + ">");
      // A link is only followed when clicked; anything else with an address is loaded.
      if (an == "href" && name != "a" && !internal)
        doc.outside.push_back("<" + name + " href=" + v.substr(0, 60) + ">");
    }
    walk(n->children, depth + 1, doc);
  }
}

void on_error(void* ctx, xmlError* e) {
  auto* errors = static_cast<std::vector<std::string>*>(ctx);
  if (e->code == XML_HTML_UNKNOWN_TAG) return;
  errors->push_back(std::to_string(e->line) + ": " + (e->message ? e->message : "?"));
}

}  // namespace

HtmlDoc parse_html(const std::string& html) {
  HtmlDoc doc;
  // The handler is libxml2 state that outlives this call, so it is reset right after the parse,
  // before its pointer to doc.errors goes stale.
  xmlSetStructuredErrorFunc(&doc.errors, on_error);
  htmlDocPtr d = htmlReadMemory(html.data(), static_cast<int>(html.size()), "report.html", "UTF-8",
                                HTML_PARSE_NONET);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!d) return doc;
  doc.parsed = true;
  xmlNode* root = xmlDocGetRootElement(d);
  if (root) {
    if (xmlChar* l = xmlGetProp(root, reinterpret_cast<const xmlChar*>("lang"))) {
      doc.lang = reinterpret_cast<const char*>(l);
      xmlFree(l);
    }
    walk(root, 0, doc);
  }
  for (const auto& n : doc.nodes) {
    if (n.name == "h2") doc.h2.push_back(n.text);
    if (n.name == "body") doc.text = n.text;
  }
  xmlFreeDoc(d);
  return doc;
}

std::vector<std::vector<std::string>> HtmlDoc::table_after(const std::string& heading) const {
  std::vector<std::vector<std::string>> rows;
  // Both searches share i: the first stops at the heading and the second goes on from there. A
  // missing heading leaves i at the end, and the result is empty.
  std::size_t i = 0;
  while (i < nodes.size() && !(nodes[i].name == "h2" && nodes[i].text.rfind(heading, 0) == 0)) ++i;
  while (i < nodes.size() && nodes[i].name != "table") ++i;
  if (i == nodes.size()) return rows;
  const int table_depth = nodes[i].depth;
  // Everything deeper than the table belongs to it. With the table at depth 3, tbody is at 4, tr
  // at 5 and td at 6; the next element at depth 3 or less ends the loop.
  for (++i; i < nodes.size() && nodes[i].depth > table_depth; ++i) {
    if (nodes[i].name == "tr") rows.emplace_back();
    if ((nodes[i].name == "td" || nodes[i].name == "th") && !rows.empty())
      rows.back().push_back(nodes[i].text);
  }
  return rows;
}

}  // namespace corvane::test
