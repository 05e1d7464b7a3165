/*
 * Converts BindingProperty trees to the plain NativeValue form and back, and frees that form.
 * Writing goes through NativeWriter, which gives a root string or blob its own buffer but puts the
 * buffers of a non-empty collection or structure into one block pool. Releasing therefore asks
 * first whether the root's block belongs to a pool, and walks the tree block by block otherwise.
 * Reading recurses over the tagged union and stops at the first failure in the shared
 * BindingResult.
 */
#include "binding/native_value.h"

#include <cstring>
#include <new>

#include "binding/binding_registry.h"
#include "binding/native_writer.h"
#include "binding/text_format.h"

namespace arx::binding {

void ToNativeValue(const BindingProperty& value, const BindingRegistry* registry,
                   NativeValue* out) {
  // The writer sets just the members a kind needs, so an empty blob or list gets its null pointer
  // and zero count from here.
  std::memset(out, 0, sizeof(*out));
  NativeWriter(registry).WriteRoot(value, out);
}

namespace {

// The block a value's buffers hang from, when it owns one.
void* TopBlock(const NativeValue& value) {
  switch (value.kind) {
    case kNativeStringOwned:
      return value.u.str.data;
    case kNativeBlobOwned:
      return value.u.blob.data;
    case kNativeCollection:
      return value.u.list.items;
    case kNativeStructure:
      return value.u.record.fields;
    default:
      return nullptr;
  }
}

}  // namespace

void ReleaseNativeValue(NativeValue* value) {
  if (!value) return;
  // Has to come before the frees by kind: strings, blobs and keys inside a pooled tree are marked
  // owned too, but they lie within the pool and must not reach NativeFree one by one.
  if (NativeBlockPool* pool = NativeBlockPool::PoolOfRoot(TopBlock(*value))) {
    pool->Release();
    std::memset(value, 0, sizeof(*value));
    return;
  }
  switch (value->kind) {
    case kNativeStringOwned:
      NativeFree(value->u.str.data);
      break;
    case kNativeBlobOwned:
      NativeFree(value->u.blob.data);
      break;
    case kNativeCollection:
      if (value->u.list.items) {
        // Each element takes the full release, so one that roots a pool of its own goes as a pool.
        // The array is freed last because the elements live in it.
        for (uint32_t i = 0; i < value->u.list.count; ++i)
          ReleaseNativeValue(&value->u.list.items[i]);
        NativeFree(value->u.list.items);
      }
      break;
    case kNativeStructure:
      if (value->u.record.fields) {
        for (uint32_t i = 0; i < value->u.record.count; ++i) {
          NativeField& field = value->u.record.fields[i];
          if (field.keyOwned) NativeFree(field.key);
          ReleaseNativeValue(&field.value);
        }
        NativeFree(value->u.record.fields);
      }
      break;
    default:
      break;
  }
  // A second release then sees kind 0 and has nothing to free.
  std::memset(value, 0, sizeof(*value));
}

void FromNativeValue(const NativeValue& value, BindingProperty& out, BindingResult& result) {
  if (!result.ok()) return;
  switch (value.kind) {
    case kNativeEmpty:
      out.Clear();
      break;
    case kNativeBool:
      out.SetBool(value.u.boolean != 0);
      break;
    case kNativeSigned:
      out.SetSigned(value.u.i64);
      break;
    case kNativeUnsigned:
      out.SetUnsigned(value.u.u64);
      break;
    case kNativeFloat:
      out.SetFloat(value.u.f64);
      break;
    case kNativeStringBorrowed:
    case kNativeStringOwned:
      // Texts end at their terminating zero.
      out.SetString(value.u.str.data ? std::string_view(value.u.str.data) : std::string_view());
      break;
    case kNativeBlobBorrowed:
    case kNativeBlobOwned:
      if (!value.u.blob.data && value.u.blob.length) {
        result.Fail(FormatText("Invalid native blob: no data for %1 bytes.", value.u.blob.length));
        return;
      }
      out.SetBlob({value.u.blob.data, value.u.blob.data ? value.u.blob.length : 0});
      break;
    case kNativeCollection: {
      if (!value.u.list.items && value.u.list.count) {
        result.Fail(
            FormatText("Invalid native collection: no data for %1 elements.", value.u.list.count));
        return;
      }
      out.SetCollection();
      out.Reserve(value.u.list.count);
      // A failing element ends the loop, and `out` keeps the elements converted so far.
      for (uint32_t i = 0; i < value.u.list.count && result.ok(); ++i) {
        FromNativeValue(value.u.list.items[i], out.Append(), result);
      }
      break;
    }
    case kNativeStructure: {
      if (!value.u.record.fields && value.u.record.count) {
        result.Fail(
            FormatText("Invalid native structure: no data for %1 fields.", value.u.record.count));
        return;
      }
      out.SetStructure();
      for (uint32_t i = 0; i < value.u.record.count && result.ok(); ++i) {
        const NativeField& field = value.u.record.fields[i];
        if (!field.key) {
          result.Fail(FormatText("Invalid native structure: field %1 has no name.", i));
          return;
        }
        BindingProperty& member = out[field.key];
        FromNativeValue(field.value, member, result);
      }
      break;
    }
    default:
      result.Fail(FormatText("Invalid native value of kind %1.", value.kind));
      break;
  }
}

BindingResult FromNativeValue(const NativeValue& value) {
  BindingResult result;
  BindingProperty out;
  FromNativeValue(value, out, result);
  // The value is moved in only on success, so a half-converted tree is dropped with `out`.
  if (result.ok()) result.value() = std::move(out);
  return result;
}

}  // namespace arx::binding
