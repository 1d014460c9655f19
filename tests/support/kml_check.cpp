/*
 * Parses KML with libxml2 and copies styles, folders and placemarks into plain structures, noting
 * structural faults as it goes. parse_kml checks the root, then walk() descends through the
 * document and hands each placemark of a folder to geometry(), which counts polygons and checks
 * coordinates through coords(). Faults are added to one error list and do not stop the reading,
 * except that a text that fails to parse returns at once. Style references are checked last, when
 * all styles are known.
 */
#include "support/kml_check.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

namespace corvane::test {

namespace {

std::string content(xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// Compares the local name only, case-sensitively, and ignores the namespace.
bool is(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Looks at direct children only and returns the first match, or null.
xmlNode* child(xmlNode* n, const char* name) {
  for (xmlNode* c = n->children; c; c = c->next)
    if (is(c, name)) return c;
  return nullptr;
}

// Parses "lon,lat[,alt] ..." and records faults; returns the tuples.
std::vector<std::pair<double, double>> coords(const std::string& text,
                                              std::vector<std::string>& errors) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(text);
  std::string tuple;
  while (in >> tuple) {
    // Longitude and latitude start as NaN, so a part that was never read fails the range test
    // below. Altitude is optional.
    double v[3] = {NAN, NAN, 0.0};
    int k = 0;
    std::size_t pos = 0;
    bool ok = true;
    // pos may equal the size, so a trailing comma as in "29.1," yields an empty last part, which
    // stod rejects.
    while (pos <= tuple.size() && k < 4) {
      const std::size_t comma = tuple.find(',', pos);
      const std::string part =
          tuple.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      // A fourth part is a fault and must not be stored, as v has room for three.
      if (k == 3) {
        ok = false;
        break;
      }
      try {
        std::size_t used = 0;
        v[k++] = std::stod(part, &used);
        // stod stops at the first character it cannot use: for "41.0x" it reads 4 of 5 characters,
        // and the tuple is bad.
        ok = ok && used == part.size();
      } catch (...) {
        ok = false;
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    // Written as a negated <= so that NaN, which fails every comparison, counts as out of range.
    if (!ok || k < 2 || !(std::abs(v[0]) <= 180.0) || !(std::abs(v[1]) <= 90.0))
      errors.push_back("bad coordinate '" + tuple + "'");
    // A bad tuple is still returned, so the coordinate counts and length checks see as many tuples
    // as the text holds.
    out.emplace_back(v[0], v[1]);
  }
  return out;
}

void geometry(xmlNode* n, KmlPlacemark& pm, std::vector<std::string>& errors) {
  for (xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (is(c, "Polygon")) ++pm.polygons;
    if (is(c, "coordinates")) {
      const auto t = coords(content(c), errors);
      pm.coordinates += t.size();
      // The smallest ring is a triangle: three corners plus the first one repeated, so four
      // tuples. The size test comes first and keeps front() and back() off an empty list. Altitude
      // is not compared.
      if (is(c->parent, "LinearRing") && (t.size() < 4 || t.front() != t.back()))
        errors.push_back("ring not closed in '" + pm.name + "'");
      if (is(c->parent, "LineString") && t.size() < 2)
        errors.push_back("line with fewer than two points in '" + pm.name + "'");
    }
    geometry(c->children, pm, errors);
  }
}

void walk(xmlNode* n, KmlDoc& doc, KmlFolder* folder) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (is(n, "Style")) {
      xmlChar* id = xmlGetProp(n, BAD_CAST "id");
      const std::string sid = id ? reinterpret_cast<const char*>(id) : "";
      xmlFree(id);
      doc.style_ids.push_back(sid);
      if (xmlNode* ls = child(n, "LineStyle"))
        if (xmlNode* c = child(ls, "color")) doc.line_colors[sid] = content(c);
    } else if (is(n, "Folder")) {
      doc.folders.push_back({});
      // An index stays valid when nested folders make the vector reallocate; a reference would
      // not. The folder is added before the descent, so an outer folder precedes its inner ones.
      const std::size_t me = doc.folders.size() - 1;
      if (xmlNode* c = child(n, "name")) doc.folders[me].name = content(c);
      if (xmlNode* c = child(n, "visibility")) doc.folders[me].visibility = content(c);
      walk(n->children, doc, nullptr);
      // Placemarks are gathered after the walk: nested folders grow the vector.
      for (xmlNode* c = n->children; c; c = c->next) {
        if (!is(c, "Placemark")) continue;
        KmlPlacemark pm;
        if (xmlNode* x = child(c, "name")) pm.name = content(x);
        if (xmlNode* x = child(c, "description")) pm.description = content(x);
        if (xmlNode* x = child(c, "styleUrl")) {
          pm.style = content(x);
          if (pm.style.rfind('#', 0) == 0) pm.style.erase(0, 1);
        }
        // Takes the outermost geometry element, so polygons inside a MultiGeometry do not change
        // the reported kind.
        for (xmlNode* g = c->children; g; g = g->next)
          if (is(g, "Point") || is(g, "LineString") || is(g, "Polygon") || is(g, "MultiGeometry"))
            pm.geometry = reinterpret_cast<const char*>(g->name);
        geometry(c->children, pm, doc.errors);
        doc.folders[me].placemarks.push_back(std::move(pm));
      }
    } else if (!is(n, "Placemark")) {
      walk(n->children, doc, folder);
    }
  }
}

}  // namespace

// Returns the first folder of that name in document order, or null. The pointer refers into
// folders and is valid only while that vector is unchanged.
const KmlFolder* KmlDoc::folder(const std::string& name) const {
  for (const auto& f : folders)
    if (f.name == name) return &f;
  return nullptr;
}

KmlDoc parse_kml(const std::string& xml) {
  KmlDoc doc;
  // The flags keep libxml2 from using the network and from printing its messages; the failure text
  // is fetched from xmlGetLastError instead.
  xmlDoc* d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "coverage.kml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!d) {
    const xmlError* e = xmlGetLastError();
    doc.errors.push_back(std::string("not well-formed: ") + (e && e->message ? e->message : "?"));
    return doc;
  }
  doc.parsed = true;
  xmlNode* root = xmlDocGetRootElement(d);
  // The order of the tests matters: the namespace is read only once the root and its ns are known
  // to exist.
  if (!root || !is(root, "kml") || !root->ns ||
      std::strcmp(reinterpret_cast<const char*>(root->ns->href),
                  "http://www.opengis.net/kml/2.2") != 0)
    doc.errors.push_back("root is not a KML 2.2 kml element");
  xmlNode* document = root ? child(root, "Document") : nullptr;
  if (!document) {
    doc.errors.push_back("no Document");
  } else {
    if (xmlNode* c = child(document, "name")) doc.name = content(c);
    walk(document->children, doc, nullptr);
  }
  // Done after the walk because a style may be defined later in the file than the placemark that
  // uses it.
  const std::set<std::string> ids(doc.style_ids.begin(), doc.style_ids.end());
  for (const auto& f : doc.folders)
    for (const auto& p : f.placemarks)
      if (!ids.count(p.style)) doc.errors.push_back("undefined style '" + p.style + "'");
  xmlFreeDoc(d);
  return doc;
}

}  // namespace corvane::test
