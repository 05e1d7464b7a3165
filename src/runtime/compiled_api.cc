/*
 * Flattens the binding registry into the linked records that the host reads. The constructor goes
 * through functions, then types, then events, and fills one entry for each. Texts are borrowed
 * with c_str() from the registry's descriptions, so those must stay in place and unchanged as long
 * as this object is used. Entries also point at one another and into the member arrays, so a
 * vector must have its final size before an address in it is taken. At the end description_
 * receives the head and the count of the three lists.
 */
#include "runtime/compiled_api.h"

#include "binding/registered_type.h"

namespace arx::runtime {

using binding::TypeCode;

namespace {

const char kEmpty[] = "";

// Chains the entries in vector order and ends the chain with null. Call it once the vector has its
// final size: a later reallocation would leave the next pointers dangling.
template <class Entry>
void Link(std::vector<Entry>& entries) {
  // The test is i + 1 < size() because size() - 1 would wrap around for an empty vector.
  for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].next = &entries[i + 1];
  if (!entries.empty()) entries.back().next = nullptr;
}

// Head of a linked list, or null for an empty one, where data() need not be null.
template <class Entry>
Entry* First(std::vector<Entry>& entries) {
  return entries.empty() ? nullptr : entries.data();
}

}  // namespace

// Fills in a type name just for vectors, enums, structs and maps that have a registered type
// behind them. Other types get kEmpty, so name is not null in either case.
TypeReference CompiledApi::Reference(const binding::TypeDescriptor& type) {
  TypeReference ref{};
  ref.code = static_cast<uint32_t>(type.code);
  ref.elementCode = static_cast<uint32_t>(type.element);
  bool named = type.code == TypeCode::kVector || type.code == TypeCode::kEnum ||
               type.code == TypeCode::kStruct || type.code == TypeCode::kMap;
  ref.name = named && type.type ? type.type->name.c_str() : kEmpty;
  return ref;
}

// Builds the pointer array for one tag list and keeps it in tags_, where adding further lists does
// not move it. The result is null for no tags; callers store the count separately.
const char** CompiledApi::Tags(const std::vector<std::string>& tags) {
  std::vector<const char*>& list = tags_.emplace_back();
  for (const std::string& tag : tags) list.push_back(tag.c_str());
  // data() is read after the last push_back, since growing the list may move its buffer.
  return list.empty() ? nullptr : list.data();
}

CompiledApi::CompiledApi(AppModule& module, const binding::BindingRegistry& registry,
                         EndpointInvoke invoke) {
  const auto& functions = registry.functions();
  // Both vectors are sized up front because entries keep &contexts_[i] and, after Link, the
  // addresses of their neighbours.
  endpoints_.resize(functions.size());
  contexts_.resize(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) {
    const binding::FunctionDescription& f = *functions[i];
    contexts_[i] = EndpointContext{&module, &f};
    EndpointEntry& e = endpoints_[i];
    e = EndpointEntry{};
    e.context = &contexts_[i];
    e.functionName = f.name.c_str();
    e.nameSpace = f.name_space.c_str();
    std::vector<ArgumentEntry>& args = arguments_.emplace_back(f.arguments.size());
    // One past the index of the last argument that has a location. With three arguments of which
    // just the second has one, it ends as 2: records 0 and 1 are made, and record 0 carries
    // kUnspecified.
    size_t last_located = 0;
    for (size_t a = 0; a < f.arguments.size(); ++a) {
      const binding::ArgumentDescription& d = f.arguments[a];
      args[a] = ArgumentEntry{};
      args[a].name = d.name.c_str();
      args[a].description = d.description.c_str();
      // The second type, when set, is the one shown to the host in place of the first.
      args[a].type = Reference(d.second_type.code != TypeCode::kNone ? d.second_type : d.type);
      args[a].optional = d.optional ? 1 : 0;
      if (d.location != binding::ArgumentLocation::kUnspecified) last_located = a + 1;
    }
    Link(args);
    e.arguments = First(args);
    e.argumentCount = static_cast<uint32_t>(args.size());
    // One location record per argument up to the last one with a location.
    std::vector<ArgumentLocation>& locations = locations_.emplace_back(last_located);
    for (size_t a = 0; a < last_located; ++a) {
      locations[a] = ArgumentLocation{};
      locations[a].location = static_cast<uint8_t>(f.arguments[a].location);
    }
    Link(locations);
    e.argumentLocations = First(locations);
    e.returnType = Reference(f.return_type);
    e.description = f.description.c_str();
    e.help = f.help.c_str();
    e.threadSafe = f.thread_safe ? 1 : 0;
    e.asyncType = f.async_type.c_str();
    e.tags = Tags(f.tags);
    e.tagCount = static_cast<uint32_t>(f.tags.size());
    e.invoke = invoke;
    e.pathTemplate = f.binding.path_template.c_str();
    e.method = f.binding.method;
    // The method's text is filled in just for kNativeMethodOther; for other values the host has
    // the method field alone.
    e.methodText = f.binding.method == kNativeMethodOther ? f.binding.method_name.c_str() : kEmpty;
  }
  Link(endpoints_);

  std::vector<const binding::RegisteredType*> types = registry.Types();
  types_.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    const binding::RegisteredType& t = *types[i];
    TypeEntry& e = types_[i];
    e = TypeEntry{};
    e.name = t.name.c_str();
    e.nameSpace = kEmpty;
    e.nativeSize = t.size;
    e.description = t.description.c_str();
    e.tags = Tags(t.tags);
    e.tagCount = static_cast<uint32_t>(t.tags.size());
    // count means enum values in this branch and fields in the other. The list that does not apply
    // keeps what TypeEntry{} gave it.
    if (t.is_enum) {
      std::vector<EnumValueEntry>& values = values_.emplace_back();
      for (const auto& [name, value] : t.values) {
        EnumValueEntry v{};
        v.name = value.name.c_str();
        v.description = value.description.c_str();
        v.value = value.value;
        values.push_back(v);
      }
      // This vector grows by push_back, so linking has to wait until the loop is done.
      Link(values);
      e.values = First(values);
      e.count = static_cast<uint32_t>(values.size());
    } else {
      std::vector<FieldEntry>& fields = fields_.emplace_back(t.fields.size());
      for (size_t f = 0; f < t.fields.size(); ++f) {
        const binding::FieldDescription& d = t.fields[f];
        TypeReference ref = Reference(d.shown_type());
        fields[f] = FieldEntry{};
        fields[f].name = d.name.c_str();
        fields[f].description = d.description.c_str();
        fields[f].offset = d.offset;
        fields[f].code = ref.code;
        fields[f].elementCode = ref.elementCode;
        fields[f].typeName = ref.name;
        fields[f].optional = d.required() ? 0 : 1;
      }
      Link(fields);
      e.fields = First(fields);
      e.count = static_cast<uint32_t>(fields.size());
    }
  }
  Link(types_);

  const auto& events = registry.events();
  events_.resize(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const binding::EventDescription& d = *events[i];
    EventEntry& e = events_[i];
    e = EventEntry{};
    e.name = d.name.c_str();
    e.nameSpace = d.name_space.c_str();
    e.payloadType = d.payload_type.c_str();
    e.description = d.description.c_str();
    e.tags = Tags(d.tags);
    e.tagCount = static_cast<uint32_t>(d.tags.size());
  }
  Link(events_);

  // Heads are taken last, when the three vectors no longer change size.
  description_.endpoints = First(endpoints_);
  description_.endpointCount = static_cast<uint32_t>(endpoints_.size());
  description_.types = First(types_);
  description_.typeCount = static_cast<uint32_t>(types_.size());
  description_.events = First(events_);
  description_.eventCount = static_cast<uint32_t>(events_.size());
}

}  // namespace arx::runtime
