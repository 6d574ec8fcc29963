/*
 * Checks a spec hive and collects its mistakes as findings instead of stopping at the first. The
 * layout check walks the hive side by side with a tree built from kSpecLayout; the other checks
 * look at what a tree cannot express, such as number formats, clashing destinations, unmet
 * requirements and keys that depend on each other. Findings are appended to the caller's list, so
 * several checks can share one. The component checks pass over entries of the wrong kind because
 * the layout check reports those, so the two belong together.
 */
#include "patch/spec_check.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "layout/layout.h"
#include "patch/checks.h"
#include "patch/component_files.h"

namespace {

const char kWildcard[] = "%s";

// kSpecLayout as a tree: one node per path segment; "%s" for a name the
// patch chooses.
struct LayoutTree {
  std::string name;
  // A segment met only on the way to a longer path stays a section; AddPath sets the kind of the
  // last one.
  LayoutNode node = kLayoutSection;
  std::vector<LayoutTree> children;
};

// Drops one leading slash and splits at the rest: "/Patch/Components" gives "Patch" and
// "Components". A trailing slash would add an empty segment.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return segments;
    start = end + 1;
  }
}

// Finds the child or adds it. The pointer leads into a vector, so it holds only until the same
// parent gets another child; AddPath keeps just the newest one and moves downward with it.
LayoutTree* Child(LayoutTree* tree, const std::string& name) {
  for (LayoutTree& child : tree->children)
    if (child.name == name) return &child;
  tree->children.push_back({name, kLayoutSection, {}});
  return &tree->children.back();
}

// Paths with a common beginning share their nodes, and only the last node's kind is written, so
// the paths may come in any order.
void AddPath(LayoutTree* root, const std::vector<std::string>& segments, LayoutNode node) {
  LayoutTree* at = root;
  for (const std::string& segment : segments) at = Child(at, segment);
  at->node = node;
}

const LayoutTree& Layout() {
  // Built at the first call and kept for the rest of the run.
  static const LayoutTree tree = [] {
    LayoutTree root;
    for (const LayoutKey& key : kSpecLayout) {
      std::vector<std::string> segments = Segments(key.path);
      if (!key.kind_named) {
        AddPath(&root, segments, key.node);
        continue;
      }
      // The second "%s" is the kind: one path per kind.
      auto kind = std::find(std::find(segments.begin(), segments.end(), kWildcard) + 1, segments.end(), kWildcard);
      // The same segments serve each kind in turn: only the text under the iterator changes, so it
      // stays valid. A path marked kind_named must hold two "%s", since the second is the one
      // written to.
      for (const char* name : kScriptKinds) {
        *kind = name;
        AddPath(&root, segments, key.node);
      }
    }
    return root;
  }();
  return tree;
}

void Add(std::vector<SpecFinding>* findings, SpecFindingLevel level, const std::string& where,
         const std::string& text) {
  findings->push_back({level, where, text});
}

// Where else in the layout a name is known, "*" for a chosen name.
void PlacesOf(const LayoutTree& tree, const std::string& path, const std::string& name,
              std::vector<std::string>* places) {
  // Goes depth first in layout order and continues below a match, so the first place in the list,
  // the one Unknown names, is the earliest in the layout.
  for (const LayoutTree& child : tree.children) {
    std::string at = path + "/" + (child.name == kWildcard ? std::string("*") : child.name);
    if (child.name == name) places->push_back(at);
    PlacesOf(child, at, name, places);
  }
}

// Tries the most telling answer first: the exact name elsewhere in the layout, then a similar name
// at this level, then the list of names known here.
std::string Unknown(const LayoutTree& schema, const std::string& name) {
  std::vector<std::string> places;
  PlacesOf(Layout(), "", name, &places);
  if (!places.empty()) return "misplaced key; it belongs at " + places[0];
  // No "%s" can turn up in this list: where a chosen name is allowed, Match accepts any name and
  // this function is not reached.
  std::vector<std::string> known;
  for (const LayoutTree& child : schema.children) known.push_back(child.name);
  std::string nearest = SpecNearestName(name, known);
  if (!nearest.empty()) return "unknown key; did you mean " + nearest + "?";
  std::string list;
  for (const std::string& each : known) list += (list.empty() ? "" : ", ") + each;
  return "unknown key; known here: " + list;
}

// An exact name wins over the wildcard wherever the two stand among the children, so the wildcard
// is only remembered until the loop ends. Null means that the name is not allowed here.
const LayoutTree* Match(const LayoutTree& schema, const std::string& name) {
  const LayoutTree* wildcard = nullptr;
  for (const LayoutTree& child : schema.children) {
    if (child.name == name) return &child;
    if (child.name == kWildcard) wildcard = &child;
  }
  return wildcard;
}

// Limits the exception for the other architecture to places where an architecture is expected;
// elsewhere the same name is checked like any other.
bool HoldsArch(const LayoutTree& schema) {
  for (const LayoutTree& child : schema.children)
    if (child.name == kArchSegment) return true;
  return false;
}

// Takes one step down in the hive and in the tree together; path is empty at the root. Below a key
// that is unknown or of the wrong kind nothing is looked at, so a misspelled section gives one
// finding and not one for each key inside it.
void CheckSection(HiveSection section, const LayoutTree& schema, const std::string& path,
                  std::vector<SpecFinding>* findings) {
  HiveIter it;
  HiveIterBegin(&it, section);
  while (HiveNode* node = HiveIterNext(&it)) {
    std::string name = HiveNodeName(node);
    std::string at = path + "/" + name;
    // Lists for the builds of the other architecture are not this build's.
    if (HoldsArch(schema) && name == kOtherArchSegment) continue;
    const LayoutTree* expected = Match(schema, name);
    if (!expected) {
      Add(findings, kSpecError, at, Unknown(schema, name));
      continue;
    }
    bool is_section = node->kind == HiveKindSection;
    if (expected->node == kLayoutValue && is_section) {
      Add(findings, kSpecError, at, "a section, where kelvane reads a value");
    } else if (expected->node == kLayoutSection && !is_section) {
      Add(findings, kSpecError, at, "a value, where kelvane reads a section");
    } else if (is_section) {
      CheckSection(node->children, *expected, at, findings);
    }
  }
  HiveIterEnd(&it);
}

// Accepts digits alone, and at least one: "12" passes, while "", "-1", "+3" and "1.0" do not. The
// cast is needed because isdigit is undefined for negative char values.
bool WholeNumber(const char* text) {
  if (!*text) return false;
  for (const char* p = text; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

void CheckNumber(Hive spec, const std::string& path, std::vector<SpecFinding>* findings) {
  // A null text gives no finding here; SpecCheckComponents reports a missing Revision itself.
  const char* text = HiveGetString(spec, nullptr, "%s", path.c_str());
  if (text && !WholeNumber(text)) Add(findings, kSpecError, path, "'" + std::string(text) + "' is not a whole number");
}

std::string Lowered(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// A destination as Windows compares it: either slash, any case.
std::string DestinationKey(std::string destination) {
  // "bin/A.dll" and "BIN\a.dll" both become "bin\a.dll". The key is for comparison only; findings
  // show the destination as it was written.
  for (char& c : destination)
    if (c == '/') c = '\\';
  return Lowered(destination);
}

struct FileOwner {
  std::string component, source;
};

void CheckFiles(Hive spec, const std::string& component, std::map<std::string, FileOwner>* seen,
                std::vector<SpecFinding>* findings) {
  std::vector<ComponentFile> files;
  if (!ComponentFiles(spec, nullptr, component.c_str(), &files)) return;
  std::string path = "/Patch/Components/" + component + "/Files/Win32/" + kArchSegment;
  for (const ComponentFile& file : files) {
    std::string source = file.source, destination = file.destination;
    // emplace leaves an existing entry as it is, so each later file is reported against the first
    // one that claimed the destination.
    auto [found, added] = seen->emplace(DestinationKey(destination), FileOwner{component, source});
    if (!added)
      Add(findings, kSpecError, path + "/" + source,
          "its destination " + destination + " is also that of " + found->second.source + " in component " +
              found->second.component);
  }
}

bool InPatch(Hive spec, const char* component) {
  return HiveFindSection(spec, nullptr, kSpecComponent, component) != nullptr;
}

void CheckRequirements(Hive spec, Hive manifest, const std::string& install_dir, const std::string& component,
                       std::vector<SpecFinding>* findings) {
  HiveSection requirements = HiveFindSection(spec, nullptr, kSpecComponentRequires, component.c_str());
  if (!requirements) return;
  std::string path = "/Patch/Components/" + component + "/Requires";
  // Up to date, a component's requirements are not looked at.
  int carried = HiveGetInt(spec, nullptr, -1, kSpecComponentRevision, component.c_str());
  // Installed at 2 and carried at 3 is an upgrade, 3 and 3 is not. Without a manifest each
  // component counts as upgraded.
  bool upgraded = !manifest || InstalledRevision(manifest, component.c_str()) < carried;
  HiveIter it;
  HiveIterBegin(&it, requirements);
  while (HiveNode* node = HiveIterNext(&it)) {
    const char* required = HiveNodeName(node);
    if (node->kind != HiveKindValue) continue;  // reported by the layout
    CheckNumber(spec, path + "/" + required, findings);
    // The number was checked before this line, so a malformed one is reported even if the
    // requirement is met. An absent component is reported only when there is a manifest to look it
    // up in.
    if (!manifest || !upgraded || InPatch(spec, required) || InstalledRevision(manifest, required) > 0) continue;
    Add(findings, kSpecError, path + "/" + required,
        "component " + std::string(required) + " is neither in the patch nor installed in " + install_dir);
  }
  HiveIterEnd(&it);
}

// A base that needs a component it does not carry builds on an installation:
// a patch whose name is missing.
void CheckBaseRequirements(Hive spec, std::vector<SpecFinding>* findings) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    HiveSection requirements =
        node->kind == HiveKindSection ? HiveFindSection(spec, nullptr, kSpecComponentRequires, HiveNodeName(node)) : nullptr;
    if (!requirements) continue;
    HiveIter each;
    HiveIterBegin(&each, requirements);
    // Keeps the first required component that the spec does not carry; one example is enough for
    // the message.
    std::string outside;
    while (HiveNode* required = HiveIterNext(&each))
      if (outside.empty() && !InPatch(spec, HiveNodeName(required))) outside = HiveNodeName(required);
    HiveIterEnd(&each);
    if (!outside.empty()) {
      Add(findings, kSpecWarning, kSpecPatchName,
          std::string("missing, so this installs as a base installation, yet component ") + HiveNodeName(node) +
              " requires " + outside + ", which it does not carry: a patch needs a name");
      // The finding is about the missing patch name, so a second component would only repeat it.
      // The break still passes through HiveIterEnd below.
      break;
    }
  }
  HiveIterEnd(&it);
}

// Optimal string alignment distance, case aside.
size_t Distance(const std::string& a, const std::string& b) {
  std::string x = Lowered(a), y = Lowered(b);
  // d[i][j] is the distance between the first i letters of x and the first j of y. The first row
  // and column stand for an empty side, where each letter costs one.
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one step instead of two: "Flies" and "Files" are 1 apart.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[x.size()][y.size()];
}

}  // namespace

bool SpecIsSpecFile(Hive spec) {
  return HiveFindSection(spec, nullptr, "/Product") || HiveFindSection(spec, nullptr, "/Patch");
}

void SpecCheckLayout(Hive spec, std::vector<SpecFinding>* findings) {
  CheckSection(spec, Layout(), "", findings);
  // CheckSection sees only keys that are there, so the one section that must exist is looked up
  // separately.
  if (!HiveFindSection(spec, nullptr, "%s", kSpecComponents))
    Add(findings, kSpecError, kSpecComponents, "missing; kelvane installs nothing without it and fails");
}

void SpecCheckComponents(Hive spec, Hive manifest, const std::string& install_dir,
                         std::vector<SpecFinding>* findings) {
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  if (!components) return;
  // One map serves all components, so a destination used by two of them is found as well as one
  // used twice in the same component.
  std::map<std::string, FileOwner> destinations;
  HiveIter it;
  HiveIterBegin(&it, components);
  while (HiveNode* node = HiveIterNext(&it)) {
    if (node->kind != HiveKindSection) continue;  // reported by the layout
    std::string component = HiveNodeName(node);
    std::string path = std::string(kSpecComponents) + "/" + component;
    if (!HiveGetString(spec, nullptr, kSpecComponentRevision, component.c_str()))
      Add(findings, kSpecError, path, "no Revision; kelvane would install the component as revision 0");
    else
      CheckNumber(spec, path + "/Revision", findings);
    CheckRequirements(spec, manifest, install_dir, component, findings);
    CheckFiles(spec, component, &destinations, findings);
  }
  HiveIterEnd(&it);
}

void SpecCheckProduct(Hive spec, bool patch_name_given, std::vector<SpecFinding>* findings) {
  const char* name = HiveGetString(spec, nullptr, "%s", kSpecPatchName);
  const char* base = HiveGetString(spec, nullptr, "%s", kSpecWasInstalledAsAPatch);
  // An empty patch name counts as missing, unless the caller says that a name was given.
  if (!patch_name_given && (!name || !*name) && base)
    Add(findings, kSpecError, kSpecPatchName,
        std::string("missing, so this installs as a base installation, yet ") + kSpecWasInstalledAsAPatch +
            " says it is a patch of " + base);
  // Runs only when the error above did not apply, so one missing name is not reported twice.
  if (!patch_name_given && (!name || !*name) && !base) CheckBaseRequirements(spec, findings);
  int given = 0;
  for (const char* key : {kSpecVersionFile, kSpecVersionCommand, kSpecVersionMatch})
    if (HiveGetString(spec, nullptr, "%s", key)) ++given;
  // Comparing the two tests with != is an exclusive or: true if exactly one of the keys is there.
  bool one_source = (HiveGetString(spec, nullptr, "%s", kSpecVersionFile) != nullptr) !=
                    (HiveGetString(spec, nullptr, "%s", kSpecVersionCommand) != nullptr);
  bool complete = one_source && HiveGetString(spec, nullptr, "%s", kSpecVersionMatch);
  // With none of the three keys, detection is not asked for and nothing is reported. All three
  // together are still incomplete, because there are two sources.
  if (given > 0 && !complete)
    Add(findings, kSpecWarning, "/Product/Detection/Windows",
        "the installed version is not checked: give exactly one of VersionFile and VersionCommand, and "
        "VersionMatch");
}

void SpecCheckIndentation(const std::string& text, std::vector<SpecFinding>* findings) {
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Moves on before the checks below, so that their continue cannot stay on the same line. A
    // last line without a newline ends the loop.
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    // Skips lines of blanks alone, counting the "\r" of a Windows line ending as one.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Add(findings, kSpecError, "line " + std::to_string(number),
        "begins with a blank; depth is counted by the leading dots alone, so this entry is read at the top "
        "level");
  }
}

// Names under four letters may differ by one step, longer ones by two. Since best starts one above
// the limit and must be beaten, anything further away is refused, and of two equally near names
// the first in known stays. The result is empty if nothing is near enough.
std::string SpecNearestName(const std::string& name, const std::vector<std::string>& known) {
  size_t limit = name.size() < 4 ? 1 : 2;
  std::string nearest;
  size_t best = limit + 1;
  for (const std::string& candidate : known) {
    if (candidate == kWildcard) continue;
    size_t distance = Distance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}
