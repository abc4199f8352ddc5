// Inside the checker: the state of one Check call and its steps, shared by the compilation
// (check.cc), the typing, order and flow steps (check_order.cc), the analysis and data flows
// (check_analysis.cc) and the drawn screens (check_screens.cc).
#pragma once

#include <expected>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "blueprint/check.h"

namespace quillmere::blueprint::detail {

class Checker {
 public:
  Checker(const Graph& g, const Env& env) : g_(g), env_(env) {}

  Result<Program> Run();
  // The declaration steps alone (variables, function signatures, screens), their errors
  // ignored: the editor describes a broken draft's cards against whatever they declared.
  const Program& Declare();

 private:
  // A check error located in the current unit (if any) and on the card id (if any).
  template <class... A>
  std::unexpected<quillmere::Error> Refuse(std::string_view code, std::string_view node, std::string_view format,
                                           const A&... args) const {
    Error e{std::string(code), Sprintf(format, args...)};
    if (unit_ != nullptr) e.function = unit_->name;
    e.node = std::string(node);
    return Fail(NewError(std::move(e)));
  }

  // check.cc
  Status Limits();
  Status Variables();
  Status Functions();
  Status Params(const Function& f, const std::vector<Param>& params, std::vector<Param2>& out);
  Status Vias();
  Status CompileUnit(Unit& unit, const std::vector<Node>& nodes, const std::vector<Link>& links);
  Status CompileNode(Unit& unit, const Node& node);
  Status CompileLink(Unit& unit, const Link& link);

  // check_order.cc
  Result<std::vector<CNode*>> DataOrder(const Unit& unit);
  Status Types(CNode& n, const Node& node);
  Status ExecCycles(const Unit& unit);
  Status Calls();
  Status Flow();
  Status FlowOfUnit(Unit& unit);

  // check_analysis.cc
  Status Analyse();
  // The working sets of the analysis.
  struct Found {
    std::set<std::string> once;  // kinds of the events that may stand once, seen
    int timers = 0;
    std::set<std::string> hosts, settings, secrets, surfaces, actions;
  };
  Status AnalyseCard(const CNode& n, Found& f);
  void Flows();

  // check_screens.cc
  Status Screens();
  Status ScreenActions();

  // The units in the order of the document: the main graph, then each function.
  std::vector<Unit*> UnitsInOrder();

  const Graph& g_;
  const Env& env_;
  Program prog_;
  Unit* unit_ = nullptr;
  // The document's card behind each compiled card (its values), and each unit's data order.
  std::unordered_map<const CNode*, const Node*> source_;
  std::unordered_map<const Unit*, std::vector<CNode*>> order_;
};

}  // namespace quillmere::blueprint::detail
