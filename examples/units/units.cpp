// A units-conversion server: two typed tools whose records describe all that
// their schemas say (a unit from a closed list, a default, an optional member
// of the output), served over the standard streams.
//
//   {"name":"convert","arguments":{"value":1,"from":"mi","to":"km"}}
//   -> "structuredContent":{"exact":1.609344,"unit":"km","value":1.61}
#include <tavrin/tavrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json = tavrin::json;

namespace {

// Converts quantities and lists the known units, both from one constant table, kUnits. The
// JSONEnum and JSONFields overloads tie the C++ types to their names in JSON, so the handlers
// convert and listUnits receive typed input and return typed output. Neither handler keeps
// anything between calls. main registers both tools before it calls Run, which serves them over
// the standard streams.
enum class Dimension { Length, Mass, Temperature };
constexpr auto JSONEnum(json::Tag<Dimension>) {
  return json::EnumNames(std::pair{Dimension::Length, "length"}, std::pair{Dimension::Mass, "mass"},
                         std::pair{Dimension::Temperature, "temperature"});
}

enum class Unit { Meter, Kilometer, Foot, Mile, Gram, Kilogram, Pound, Celsius, Fahrenheit, Kelvin };
constexpr auto JSONEnum(json::Tag<Unit>) {
  return json::EnumNames(std::pair{Unit::Meter, "m"}, std::pair{Unit::Kilometer, "km"}, std::pair{Unit::Foot, "ft"},
                         std::pair{Unit::Mile, "mi"}, std::pair{Unit::Gram, "g"}, std::pair{Unit::Kilogram, "kg"},
                         std::pair{Unit::Pound, "lb"}, std::pair{Unit::Celsius, "degC"},
                         std::pair{Unit::Fahrenheit, "degF"}, std::pair{Unit::Kelvin, "K"});
}

// What the conversions need of a unit: a value v of it is scale * v + offset
// of its dimension's base unit (metre, kilogram, kelvin).
struct UnitFacts {
  Unit unit;
  Dimension dimension;
  // Used in list_units and in error messages; the symbol a client sends, such as "km", comes from
  // JSONEnum instead.
  const char* name;
  double scale;
  double offset;
};
// Temperatures need the offset because their zero points differ: 0 degF is 459.67 * 5 / 9, about
// 255.37 K. The 5.0 in the Fahrenheit scale matters, since 5 / 9 in integers would be 0.
constexpr UnitFacts kUnits[] = {
    {Unit::Meter, Dimension::Length, "metre", 1, 0},
    {Unit::Kilometer, Dimension::Length, "kilometre", 1000, 0},
    {Unit::Foot, Dimension::Length, "foot", 0.3048, 0},
    {Unit::Mile, Dimension::Length, "mile", 1609.344, 0},
    {Unit::Gram, Dimension::Mass, "gram", 0.001, 0},
    {Unit::Kilogram, Dimension::Mass, "kilogram", 1, 0},
    {Unit::Pound, Dimension::Mass, "pound", 0.45359237, 0},
    {Unit::Celsius, Dimension::Temperature, "degree Celsius", 1, 273.15},
    {Unit::Fahrenheit, Dimension::Temperature, "degree Fahrenheit", 5.0 / 9, 459.67 * 5 / 9},
    {Unit::Kelvin, Dimension::Temperature, "kelvin", 1, 0},
};
// The search result is dereferenced unchecked, so every Unit must have a row in kUnits. A new unit
// therefore needs both a row there and a name in JSONEnum. The reference points into the constant
// table and stays valid.
const UnitFacts& factsOf(Unit u) {
  return *std::find_if(std::begin(kUnits), std::end(kUnits), [u](const UnitFacts& f) { return f.unit == u; });
}

// ---- convert ----

struct ConvertInput {
  double Value = 0;
  Unit From{};
  Unit To{};
  // A call that leaves digits out gets 2 from the Default declared below, not this 0; that is why
  // 1.609344 comes back as 1.61.
  int64_t Digits = 0;
};
constexpr auto JSONFields(json::Tag<ConvertInput>) {
  return json::Fields(json::Field("value", &ConvertInput::Value).Description("The quantity to convert"),
                      json::Field("from", &ConvertInput::From).Description("Its unit"),
                      json::Field("to", &ConvertInput::To).Description("The unit to convert it to"),
                      json::Field("digits", &ConvertInput::Digits)
                          .Description("Decimal places to round the result to")
                          .Enum(0, 1, 2, 3, 4, 5, 6)
                          .Default(2));
}

struct Conversion {
  double Value = 0;
  Unit To{};
  // Empty when rounding made no real difference, and then the member is left out of the JSON.
  std::optional<double> Exact;
};
constexpr auto JSONFields(json::Tag<Conversion>) {
  return json::Fields(json::Field("value", &Conversion::Value).Description("The rounded result"),
                      json::Field("unit", &Conversion::To),
                      json::Field("exact", &Conversion::Exact, json::omitempty)
                          .Description("The result before rounding, when rounding changed it"));
}

// Takes the name from the JSONEnum table, so errors use the same words that list_units accepts.
// Every Dimension must be listed there, because the lookup is dereferenced unchecked.
std::string_view nameOf(Dimension d) { return *json::EnumNamesOf<Dimension>::table.NameOf(d); }

tavrin::ToolResultFor<Conversion> convert(const tavrin::Context&,
                                          const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&, ConvertInput in) {
  const UnitFacts& from = factsOf(in.From);
  const UnitFacts& to = factsOf(in.To);
  // Each dimension has its own base unit, so without this test the formula below would turn 1
  // metre into 1 kilogram.
  if (from.dimension != to.dimension) {
    // A plain error: the caller gets a tool result with "isError": true.
    return tavrin::base::Errorf("cannot convert %s (%s) to %s (%s)", from.name, nameOf(from.dimension), to.name,
                                nameOf(to.dimension));
  }
  // Goes to the base unit and back in one expression. For 100 degC to degF: 100 + 273.15 - 255.37
  // is 117.78, and divided by 5/9 that gives 212.
  double exact = (from.scale * in.Value + from.offset - to.offset) / to.scale;
  // With 2 digits the scale is 100: 1.609344 becomes 160.9344, rounds to 161 and ends as 1.61.
  // Halves round away from zero.
  double scale = std::pow(10.0, static_cast<double>(in.Digits));
  double rounded = std::round(exact * scale) / scale;
  // A difference of floating-point noise (100 degC is 212 degF) is no rounding.
  bool changed = std::abs(rounded - exact) > 1e-9 * std::max(1.0, std::abs(exact));
  // The tolerance is 1e-9 up to magnitude 1 and grows in proportion beyond it. For 1 mile the
  // difference is about 0.00066, far above it, so the exact value is sent too.
  return {nullptr, {.Value = rounded, .To = in.To, .Exact = changed ? std::optional(exact) : std::nullopt}};
}

// ---- list_units ----

struct ListUnitsInput {
  std::optional<Dimension> Only;
};
constexpr auto JSONFields(json::Tag<ListUnitsInput>) {
  return json::Fields(
      json::Field("dimension", &ListUnitsInput::Only, json::omitempty).Description("Only the units of this dimension"));
}

struct UnitEntry {
  Unit Symbol{};
  std::string Name;
  Dimension Kind{};
};
constexpr auto JSONFields(json::Tag<UnitEntry>) {
  return json::Fields(json::Field("unit", &UnitEntry::Symbol), json::Field("name", &UnitEntry::Name),
                      json::Field("dimension", &UnitEntry::Kind));
}

struct UnitList {
  std::vector<UnitEntry> Units;
};
constexpr auto JSONFields(json::Tag<UnitList>) {
  return json::Fields(json::Field("units", &UnitList::Units, json::nonnull));
}

tavrin::ToolResultFor<UnitList> listUnits(const tavrin::Context&,
                                          const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&, ListUnitsInput in) {
  UnitList out;
  for (const UnitFacts& u : kUnits) {
    // Without a dimension all the units are listed; "mass" leaves gram, kilogram and pound, in
    // table order.
    if (!in.Only || *in.Only == u.dimension) out.Units.push_back({u.unit, u.name, u.dimension});
  }
  return {nullptr, out};
}

}  // namespace

int main() {
  tavrin::ServerOptions opts;
  // Warnings and errors of the engine go to standard error.
  opts.Logger = tavrin::base::NewTextLogger(tavrin::base::Level::kWarning);
  // `units < session.jsonl` answers every call in the file before it exits.
  opts.FinishCallsAtEndOfInput = true;
  tavrin::Server server(
      std::make_shared<tavrin::Implementation>(tavrin::Implementation{.Name = "units", .Version = "1.0.0"}), &opts);

  tavrin::AddTool<ConvertInput, Conversion>(
      server, {.Description = "Convert a quantity to another unit", .Name = "convert"}, convert);
  tavrin::AddTool<ListUnitsInput, UnitList>(
      server, {.Description = "List the units convert knows", .Name = "list_units"}, listUnits);

  tavrin::StdioTransport transport;
  if (tavrin::Error err = server.Run(tavrin::Context::Background(), transport)) {
    // Standard output carries the protocol, so the message has to go to standard error.
    std::fprintf(stderr, "units: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
