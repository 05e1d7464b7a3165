#include "runtime/router.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "binding/json_reader.h"
#include "binding/msgpack_reader.h"
#include "binding/native_value.h"
#include "binding/yaml_reader.h"
#include "runtime/remoting_client.h"
#include "runtime/route.h"

namespace arx::runtime {

using binding::ArgumentDescription;
using binding::ArgumentLocation;
using binding::BindingProperty;
using binding::BindingResult;
using binding::FormatText;
using binding::FunctionDescription;
using binding::TypeCode;

namespace {

// Only the start is compared, so a content type with parameters still matches: "Application/JSON;
// charset=utf-8" passes for "application/json". The casts are needed because std::tolower is
// undefined for negative char values.
bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Empty or all-blank text gives an empty view, since substr accepts an offset equal to the size.
std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

// Limits guessing by first bytes to arguments that can hold structured data, so a value such as
// "[1]" for any other type stays text.
bool AllowsDetection(const ArgumentDescription& argument) {
  TypeCode code = argument.type.code;
  return code == TypeCode::kVector || code == TypeCode::kStruct || code == TypeCode::kObject;
}

bool IsIntegerType(TypeCode code) { return code >= TypeCode::kInt8 && code <= TypeCode::kUint64; }

// A path's integer is written in decimal digits, with a '-' before a negative one: "0x408",
// " 1032" or "+1032" name no id, although the general text conversion reads them as 1032.
// The number goes on as a number, so that "01032" is 1032 (not octal) and the argument's
// conversion checks only its range.
bool DecodeDecimal(const std::string& text, const ArgumentDescription& argument,
                   BindingProperty& target, BindingResult& result) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool negative = begin != end && *begin == '-';
  const char* digits = negative ? begin + 1 : begin;
  const char* type = binding::TypeCodeName(argument.type.code);
  if (digits == end || !std::all_of(digits, end, [](char c) { return c >= '0' && c <= '9'; })) {
    result.Fail(FormatText("Value %1 for '%2' of type %3 is in an incorrect format", text,
                           argument.name, type));
    return false;
  }
  std::from_chars_result parsed;
  if (negative) {
    int64_t value = 0;
    parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc()) target.SetSigned(value);
  } else {
    uint64_t value = 0;
    parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc()) target.SetUnsigned(value);
  }
  if (parsed.ec != std::errc()) {
    result.Fail(
        FormatText("Value %1 for '%2' of type %3 is out of range", text, argument.name, type));
    return false;
  }
  return true;
}

// Parses an element index of a dotted argument name (automatic base).
bool ParseIndex(std::string_view segment, size_t* index, std::string* error) {
  // strtoll needs a zero-terminated string, which a segment cut from the middle of a name is not.
  std::string text(segment);
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "12" as 12, "0x10" as 16 and "010" as 8. For "08" it stops at the 8, so the end
  // test below refuses it.
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (end != text.c_str() + text.size()) {
    *error = FormatText("Index %1 is in an incorrect format", text);
    return false;
  }
  // Overflow shows only in errno, which is why it is cleared before the conversion. Accepted
  // indexes run from 0 to 2147483647.
  if (errno == ERANGE || value < 0 || value >= (1ll << 31)) {
    *error = FormatText("Index %1 is out of range", text);
    return false;
  }
  *index = static_cast<size_t>(value);
  return true;
}

char* CopyText(std::string_view text) { return binding::NativeCopyText(text); }

class CallBinder {
 public:
  CallBinder(const FunctionDescription& function, const NativeRequest& request)
      : function_(function), request_(request), slots_(function.arguments.size()) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      const ArgumentDescription& a = function.arguments[i];
      // A required bool that the call leaves out reads as false. An optional one stays empty,
      // which lets ConvertOne keep the parameter's default.
      if (a.type.code == TypeCode::kBool && !a.optional) slots_[i].SetBool(false);
    }
  }

  std::vector<BindingProperty>& slots() { return slots_; }

  // The order of the sources decides who wins a slot: an argument of the call replaces a path
  // capture, and the body replaces both. After a failure the slots may be partly filled, so they
  // must not reach the handler.
  BindingResult Bind(const Route::Captures& captures) {
    BindingResult result;
    for (const auto& [name, raw] : captures) {
      // Decoding follows matching, so "%2F" inside a {name} capture becomes "/" without having
      // split the path.
      BindCapture(name, Route::PercentDecode(raw), result);
      if (!result.ok()) return result;
    }
    BindArguments(captures.size(), result);
    if (!result.ok()) return result;
    BindBody(result);
    return result;
  }

 private:
  const ArgumentDescription* FindArgument(std::string_view name, size_t* index) const {
    for (size_t i = 0; i < function_.arguments.size(); ++i) {
      if (function_.arguments[i].name == name) {
        *index = i;
        return &function_.arguments[i];
      }
    }
    return nullptr;
  }

  void BindCapture(const std::string& name, const std::string& text, BindingResult& result) {
    size_t dot = name.find('.');
    std::string first = name.substr(0, dot);
    size_t index = 0;
    const ArgumentDescription* argument = FindArgument(first, &index);
    if (!argument) {
      result.Fail(FormatText("Unknown argument '%1' for '%2'.", first, function_.name));
      return;
    }
    if (argument->location != ArgumentLocation::kUnspecified &&
        argument->location != ArgumentLocation::kPath) {
      result.Fail(FormatText("Argument '%1' for '%2' was specified in an invalid location.", first,
                             function_.name));
      return;
    }
    BindingProperty* target = &slots_[index];
    if (dot == std::string::npos) {
      if (text.empty()) {
        switch (argument->type.code) {
          case TypeCode::kBool:
            target->SetBool(true);
            return;
          case TypeCode::kStruct:
          case TypeCode::kObject:
            target->SetStructure();
            return;
          case TypeCode::kVector:
            target->SetCollection();
            return;
          default:
            result.Fail(FormatText("Expected value for argument '%1'.", argument->name));
            return;
        }
      }
      if (IsIntegerType(argument->type.code)) {
        DecodeDecimal(text, *argument, *target, result);
        return;
      }
      Decode(text, AllowsDetection(*argument), *argument, *target, result);
      return;
    }
    // Dotted names reach into the argument: digits select elements, other
    // segments members.
    size_t start = dot + 1;
    while (start <= name.size()) {
      size_t next = name.find('.', start);
      if (next == std::string::npos) next = name.size();
      std::string_view segment(name.data() + start, next - start);
      if (!segment.empty() && std::isdigit(static_cast<unsigned char>(segment[0]))) {
        size_t element = 0;
        std::string error;
        if (!ParseIndex(segment, &element, &error)) {
          result.Fail(error);
          return;
        }
        target = &target->At(element);
      } else {
        if (target->kind() != binding::PropertyKind::kStructure) target->SetStructure();
        target = &(*target)[segment];
      }
      start = next + 1;
    }
    Decode(text, false, *argument, *target, result);
  }

  // The target is assigned only on success; a failure is passed on through the result and leaves
  // the slot as it was.
  void Decode(const std::string& text, bool detect, const ArgumentDescription& argument,
              BindingProperty& target, BindingResult& result) {
    BindingResult decoded = Router::DecodeText(text, {}, detect, argument.name, function_.name);
    if (!decoded.ok()) {
      result.Fail(decoded.error());
      return;
    }
    target = decoded.TakeValue();
  }

  void BindArguments(size_t capture_count, BindingResult& result) {
    if (!request_.arguments) return;
    for (uint32_t i = 0; i < request_.argumentCount; ++i) {
      const NativeArgument& given = request_.arguments[i];
      size_t index = 0;
      if (given.name) {
        if (!FindArgument(given.name, &index)) {
          result.Fail(FormatText("Unknown argument '%1' for '%2'.", given.name, function_.name));
          return;
        }
      } else {
        // Nameless arguments count on from the captures, which are taken to fill the first slots.
        // Named ones use up a position too: with one capture, a nameless argument at i = 1 goes to
        // slot 2.
        index = capture_count + i;
        if (index >= slots_.size()) {
          result.Fail(FormatText("Unknown argument '%1' for '%2'.", index, function_.name));
          return;
        }
      }
      BindingResult converted = binding::FromNativeValue(given.value);
      if (!converted.ok()) {
        result.Fail(converted.error());
        return;
      }
      slots_[index] = converted.TakeValue();
    }
  }

  // The body goes to the first argument declared with Body. Without a body or such an argument
  // nothing happens, and the content type is not even looked at.
  void BindBody(BindingResult& result) {
    if (!request_.body) return;
    size_t index = slots_.size();
    for (size_t i = 0; i < function_.arguments.size(); ++i) {
      if (function_.arguments[i].location == ArgumentLocation::kBody) {
        index = i;
        break;
      }
    }
    if (index == slots_.size()) return;
    std::string_view type = request_.contentType ? request_.contentType : "";
    // Text bodies end at their zero byte; never read past the stated length.
    auto text = [&] {
      const char* data = reinterpret_cast<const char*>(request_.body);
      // A length of zero means the length is not stated, so the body must then end with a zero
      // byte.
      size_t length = request_.bodyLength ? strnlen(data, request_.bodyLength) : std::strlen(data);
      return std::string_view(data, length);
    };
    BindingResult decoded;
    if (HasPrefixNoCase(type, "application/x-msgpack")) {
      size_t consumed = 0;
      // MessagePack is binary and may contain zero bytes, so the stated length is used as it is,
      // without the search for a terminator.
      decoded = binding::ReadMessagePack({request_.body, request_.bodyLength}, &consumed);
      // The value must fill the whole body: one that ends after 8 of 10 bytes is refused.
      if (decoded.ok() && consumed != request_.bodyLength) {
        result.Fail("Extra MessgePack data found in body");
        return;
      }
    } else if (HasPrefixNoCase(type, "application/json") ||
               HasPrefixNoCase(type, "application/vnd.api+json")) {
      decoded = binding::ReadJson(text());
    } else if (HasPrefixNoCase(type, "application/x-yaml")) {
      decoded = binding::ReadYaml(text());
    } else {
      result.Fail("Unsupported body content type");
      return;
    }
    if (!decoded.ok()) {
      result.Fail(decoded.error());
      return;
    }
    slots_[index] = decoded.TakeValue();
  }

  const FunctionDescription& function_;
  const NativeRequest& request_;
  std::vector<BindingProperty> slots_;
};

// The read entry handed to the host, returning 1 on success and 0 on failure. `more` may be null;
// otherwise its value is passed in to Read and the updated flag is written back as 0 or 1.
int StreamRead(void* stream, char* buffer, uint32_t* length, uint8_t* more) {
  if (!stream || !length) return 0;
  bool more_flag = more && *more;
  bool ok = static_cast<ResponseStream*>(stream)->Read(buffer, length, &more_flag);
  if (more) *more = more_flag ? 1 : 0;
  return ok ? 1 : 0;
}

// Destroys the stream object that Fill released to the host, so it may run only once per stream.
// FreeResponse does not do this and wipes the pointer, so the host must close the stream first.
void StreamClose(void* stream) { delete static_cast<ResponseStream*>(stream); }

// Sets only the fields that apply to this result, so `out` must arrive cleared. The value comes
// from one of three sources: an error text, an already native value that is handed over, or a
// BindingProperty converted here.
void Fill(EndpointResult& result, const binding::BindingRegistry& registry, NativeResponse* out) {
  if (!result.result.ok()) {
    out->error = CopyText(result.result.error());
    out->hasError = 1;
  } else if (result.native) {
    out->value = result.native->Release();
  } else {
    binding::ToNativeValue(result.result.value(), &registry, &out->value);
  }
  out->option = result.option;
  out->kind = result.kind;
  out->status = static_cast<uint32_t>(result.status);
  out->statusText = CopyText(result.status_text);
  if (!result.headers.empty()) {
    out->headers = static_cast<NativeHeader*>(
        binding::NativeAllocate(result.headers.size() * sizeof(NativeHeader)));
    uint32_t i = 0;
    for (const auto& [name, value] : result.headers) {
      out->headers[i].name = CopyText(name);
      out->headers[i].value = CopyText(value);
      ++i;
    }
    out->headerCount = i;
  }
  // Ownership of the stream passes to `out` last, after the copying, so an exception thrown
  // earlier leaves it with `result` to clean up.
  if (result.stream) {
    out->streamLength = static_cast<uintptr_t>(result.stream->length());
    out->stream = result.stream.release();
    out->read = &StreamRead;
    out->close = &StreamClose;
  }
}

}  // namespace

// Registration -------------------------------------------------------------------

FunctionDescription* Router::AddFunction(AppModule& module, HttpMethod method,
                                         std::string_view path_template) {
  // The name and the stored template both come from the normalised path, so "/a/b" and "/a/b/"
  // with the same method share one function name.
  std::string path = Route::NormalizeTemplate(path_template);
  std::string name = Route::FunctionName(MethodText(static_cast<uint32_t>(method)), path);
  FunctionDescription* function = module.registry().AddFunction(name);
  if (!function) return nullptr;
  function->binding.path_template = path;
  function->binding.method = static_cast<uint8_t>(method);
  function->binding.method_name.clear();
  function->tags = module.tags();
  return function;
}

// Declares the next argument. Its type is taken by position, so the builder calls must follow the
// handler's parameter order: for a handler (std::string, int), the first call gets the string type
// and the second the int type. Calls beyond the known types leave the type at its default.
EndpointBuilder& EndpointBuilder::Add(std::string_view name, std::string_view description,
                                      ArgumentLocation location) {
  if (!function_) return *this;
  ArgumentDescription argument;
  argument.name = std::string(name);
  argument.name_hash = binding::Fnv1a(name);
  argument.description = std::string(description);
  size_t index = function_->arguments.size();
  if (index < types_.size()) argument.type = types_[index];
  argument.location = location;
  function_->arguments.push_back(std::move(argument));
  return *this;
}

EndpointBuilder& EndpointBuilder::Path(std::string_view name, std::string_view description) {
  return Add(name, description, ArgumentLocation::kPath);
}
EndpointBuilder& EndpointBuilder::Query(std::string_view name, std::string_view description) {
  return Add(name, description, ArgumentLocation::kQuery);
}
EndpointBuilder& EndpointBuilder::Body(std::string_view name, std::string_view description) {
  return Add(name, description, ArgumentLocation::kBody);
}
EndpointBuilder& EndpointBuilder::Argument(std::string_view name, std::string_view description) {
  return Add(name, description, ArgumentLocation::kUnspecified);
}
// Acts on the argument added last, so it must directly follow the call that declares it; before
// the first argument it does nothing.
EndpointBuilder& EndpointBuilder::Optional() {
  if (function_ && !function_->arguments.empty()) function_->arguments.back().optional = true;
  return *this;
}
EndpointBuilder& EndpointBuilder::Description(std::string_view text) {
  if (function_) function_->description = std::string(text);
  return *this;
}
EndpointBuilder& EndpointBuilder::Help(std::string_view text) {
  if (function_) function_->help = std::string(text);
  return *this;
}
EndpointBuilder& EndpointBuilder::ThreadSafe(bool thread_safe) {
  if (function_) function_->thread_safe = thread_safe;
  return *this;
}
// Replaces the return type that Register derives from the handler. Handlers returning
// EndpointResult get none there, so this is where theirs can be declared.
EndpointBuilder& EndpointBuilder::Returns(binding::TypeDescriptor type) {
  if (function_) function_->return_type = type;
  return *this;
}

// Calls ---------------------------------------------------------------------------

BindingResult Router::DecodeText(std::string_view text, std::string_view content_type, bool detect,
                                 std::string_view argument, std::string_view function) {
  // Puts the argument, the function and the reader's own message into one error text.
  auto failed = [&](const char* format, const BindingResult& r) {
    return BindingResult::Failure(FormatText(format, argument, function, r.error()));
  };
  unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  // A stated content type switches detection off. The byte ranges are MessagePack's own markers:
  // 0x80 to 0x9f for small maps and arrays, 0xdc to 0xdf for larger ones.
  if (HasPrefixNoCase(content_type, "application/x-msgpack") ||
      (detect && content_type.empty() &&
       ((first >= 0x80 && first <= 0x9f) || (first >= 0xdc && first <= 0xdf)))) {
    BindingResult r = binding::ReadMessagePack(
        {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, nullptr);
    return r.ok()
               ? r
               : failed("Couldn't deserialize MessagePack value for parameter '%1' of '%2': %3", r);
  }
  // Leading blanks are skipped only to look at the first character; the readers and the final
  // string get the full text.
  std::string_view trimmed = SkipBlanks(text);
  if (HasPrefixNoCase(content_type, "application/json") ||
      (detect && content_type.empty() && !trimmed.empty() &&
       (trimmed[0] == '{' || trimmed[0] == '['))) {
    BindingResult r = binding::ReadJson(text);
    return r.ok() ? r : failed("Couldn't deserialize JSON value for parameter '%1' of '%2': %3", r);
  }
  if (HasPrefixNoCase(content_type, "text/x-yaml") ||
      (detect && content_type.empty() && trimmed.substr(0, 3) == "---")) {
    BindingResult r = binding::ReadYaml(text);
    return r.ok() ? r : failed("Couldn't deserialize YAML value for parameter '%1' of '%2': %3", r);
  }
  // Raw bytes need a stated content type, because nothing in the text itself could reveal them.
  if (HasPrefixNoCase(content_type, "application/octet-stream")) {
    return BindingResult(
        BindingProperty::Blob({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  }
  // Whatever was neither stated nor detected as another format stays a string, numbers included;
  // conversion to the parameter's type comes later, in the invoker.
  return BindingResult(BindingProperty::String(text));
}

void Router::Answer(AppModule& module, const FunctionDescription& function,
                    const NativeRequest& request, NativeResponse* out) {
  // Method values above kNativeMethodOther are treated as 0.
  uint32_t method = request.method <= kNativeMethodOther ? request.method : 0;
  std::string_view method_name =
      method == kNativeMethodOther && request.methodName ? request.methodName : "";
  std::string_view path = request.path ? request.path : "";
  Route route = Route::Compile(function.binding.path_template);
  Route::Captures captures;
  // An endpoint whose stored method is 0 takes any method. One registered with kGet stores 2, so a
  // request whose method counts as 0 is answered with 404.
  bool matches = route.Match(path, &captures) &&
                 (function.binding.method == 0 || (function.binding.method == method &&
                                                   function.binding.method_name == method_name));
  if (!matches) {
    out->error = CopyText("Invalid function");
    out->hasError = 1;
    out->status = 404;
    return;
  }
  CallBinder binder(function, request);
  BindingResult bound = binder.Bind(captures);
  EndpointResult result;
  if (!bound.ok()) {
    // Status 0 marks a call that failed before the handler ran, as in MemberInvoker.
    result = EndpointResult::Error(0, bound.error());
  } else if (auto* invoker = dynamic_cast<EndpointInvoker*>(function.invoker.get())) {
    result = invoker->Call(binder.slots(), function, module.registry());
  } else {
    // Reached when the function has no invoker or one of another kind, since dynamic_cast gives
    // null for both.
    result = EndpointResult::InternalError();
  }
  Fill(result, module.registry(), out);
}

// Returns 0 only when there is no response to write to. Otherwise it returns 1, even for failed
// calls, whose error and status are in the response.
int Router::Invoke(NativeResponse* out, NativeRequest* in) {
  if (!out) return 0;
  *out = NativeResponse{};
  // Set before anything can fail, so the host can release error responses in the same way.
  out->free = &Router::FreeResponse;
  auto* context = in ? static_cast<EndpointContext*>(in->endpointContext) : nullptr;
  if (!context || !context->module || !context->function) {
    out->error = CopyText("Invalid function");
    out->hasError = 1;
    out->status = 404;
    return 1;
  }
  try {
    Answer(*context->module, *context->function, *in, out);
  } catch (const std::exception& e) {
    // Nothing may cross back into the host as an exception.
    FreeResponse(out);
    // FreeResponse has just reset the whole structure, including this entry.
    out->free = &Router::FreeResponse;
    out->error = CopyText(e.what());
    out->hasError = 1;
    out->status = 500;
  }
  return 1;
}

// Releases everything Fill allocated and then resets the structure, so no stale pointers or header
// count remain. It also serves Invoke for a response left half filled by an exception.
void Router::FreeResponse(NativeResponse* response) {
  if (!response) return;
  binding::ReleaseNativeValue(&response->value);
  binding::NativeFree(response->error);
  binding::NativeFree(response->statusText);
  for (uint32_t i = 0; response->headers && i < response->headerCount; ++i) {
    binding::NativeFree(const_cast<char*>(response->headers[i].name));
    binding::NativeFree(const_cast<char*>(response->headers[i].value));
  }
  binding::NativeFree(response->headers);
  *response = NativeResponse{};
}

}  // namespace arx::runtime
