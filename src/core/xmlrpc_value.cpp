/*
 * Converts between Value and xmlrpc-c values, in both directions. from_xmlrpc takes a C reference
 * from the wrapper and from_c dispatches on the C type, recursing through arrays and structs. to_c
 * builds a fresh C value whose one reference belongs to the caller; to_xmlrpc hands that value to
 * the wrapper and then drops its own reference. Each step uses its own Env, whose check turns a
 * reported fault into std::runtime_error. On the way out, integers pick the narrowest XML-RPC
 * width, while time spans and elements are sent as their str form.
 */
#include "core/xmlrpc_value.hpp"

#include <xmlrpc-c/base.h>

#include <climits>
#include <stdexcept>

#include "core/clock.hpp"

namespace relvo {

namespace {

// Owns one reference of a C value.
struct CRef {
  // Non-copyable, so each reference is released exactly once, including when a later read throws.
  xmlrpc_value* p = nullptr;
  explicit CRef(xmlrpc_value* v) : p(v) {}
  ~CRef() {
    if (p) xmlrpc_DECREF(p);
  }
  CRef(const CRef&) = delete;
  CRef& operator=(const CRef&) = delete;
};

struct Env {
  xmlrpc_env env;
  Env() { xmlrpc_env_init(&env); }
  ~Env() { xmlrpc_env_clean(&env); }
  // Called after every library call. The destructor still cleans the env when this throws.
  void check() const {
    if (env.fault_occurred) throw std::runtime_error(env.fault_string ? env.fault_string : "xmlrpc error");
  }
};

Value from_c(xmlrpc_value* v);

// Struct members are read by index. Each member's key and value come back as references held by k
// and vv. set keeps the first place of any repeated key.
Value struct_from_c(xmlrpc_value* v) {
  Env e;
  int n = xmlrpc_struct_size(&e.env, v);
  e.check();
  Mapping m;
  for (int i = 0; i < n; ++i) {
    xmlrpc_value* key = nullptr;
    xmlrpc_value* val = nullptr;
    xmlrpc_struct_read_member(&e.env, v, static_cast<unsigned>(i), &key, &val);
    e.check();
    CRef k(key), vv(val);
    size_t len = 0;
    const char* s = nullptr;
    // The length-prefixed read keeps embedded NULs. The buffer is copied, then freed with
    // std::free before the value is converted.
    xmlrpc_read_string_lp(&e.env, key, &len, &s);
    e.check();
    std::string name(s, len);
    std::free(const_cast<char*>(s));
    m.set(name, from_c(val));
  }
  return Value(std::move(m));
}

Value from_c(xmlrpc_value* v) {
  Env e;
  switch (xmlrpc_value_type(v)) {
    case XMLRPC_TYPE_NIL: return Value();
    case XMLRPC_TYPE_BOOL: {
      xmlrpc_bool b = 0;
      xmlrpc_read_bool(&e.env, v, &b);
      e.check();
      return Value(b != 0);
    }
    // Both the 4-byte and 8-byte integer types become Kind::Int.
    case XMLRPC_TYPE_INT: {
      int i = 0;
      xmlrpc_read_int(&e.env, v, &i);
      e.check();
      return Value(static_cast<std::int64_t>(i));
    }
    case XMLRPC_TYPE_I8: {
      xmlrpc_int64 i = 0;
      xmlrpc_read_i8(&e.env, v, &i);
      e.check();
      return Value(static_cast<std::int64_t>(i));
    }
    case XMLRPC_TYPE_DOUBLE: {
      double d = 0;
      xmlrpc_read_double(&e.env, v, &d);
      e.check();
      return Value(d);
    }
    case XMLRPC_TYPE_STRING: {
      size_t len = 0;
      const char* s = nullptr;
      xmlrpc_read_string_lp(&e.env, v, &len, &s);
      e.check();
      std::string out(s, len);
      std::free(const_cast<char*>(s));
      return Value(std::move(out));
    }
    case XMLRPC_TYPE_DATETIME: {
      xmlrpc_datetime dt{};
      xmlrpc_read_datetime(&e.env, v, &dt);
      e.check();
      // All seven fields, including the microseconds dt.u, go to make_datetime.
      return Value(make_datetime(static_cast<int>(dt.Y), static_cast<int>(dt.M), static_cast<int>(dt.D),
                                 static_cast<int>(dt.h), static_cast<int>(dt.m), static_cast<int>(dt.s),
                                 static_cast<int>(dt.u)));
    }
    case XMLRPC_TYPE_BASE64: {
      size_t len = 0;
      const unsigned char* data = nullptr;
      xmlrpc_read_base64(&e.env, v, &len, &data);
      e.check();
      Bytes b{std::string(reinterpret_cast<const char*>(data), len)};
      std::free(const_cast<unsigned char*>(data));
      return Value(std::move(b));
    }
    case XMLRPC_TYPE_ARRAY: {
      int n = xmlrpc_array_size(&e.env, v);
      e.check();
      List items;
      items.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        xmlrpc_value* item = nullptr;
        xmlrpc_array_read_item(&e.env, v, static_cast<unsigned>(i), &item);
        e.check();
        // Releases the item's reference even when converting it throws.
        CRef guard(item);
        items.push_back(from_c(item));
      }
      return Value(std::move(items));
    }
    case XMLRPC_TYPE_STRUCT: return struct_from_c(v);
    default: throw std::runtime_error("unsupported XML-RPC value type");
  }
}

xmlrpc_value* to_c(const Value& v);

xmlrpc_value* new_string(const std::string& s) {
  Env e;
  // Built from size and data, so a NUL inside the text is kept.
  xmlrpc_value* out = xmlrpc_string_new_lp(&e.env, s.size(), s.data());
  e.check();
  return out;
}

// Returns one reference that the caller owns. Nested values are released before rethrowing, so a
// failure part way through leaks nothing.
xmlrpc_value* to_c(const Value& v) {
  Env e;
  xmlrpc_value* out = nullptr;
  switch (v.kind()) {
    case Kind::None: out = xmlrpc_nil_new(&e.env); break;
    case Kind::Bool: out = xmlrpc_bool_new(&e.env, v.as_bool() ? 1 : 0); break;
    case Kind::Int: {
      std::int64_t i = v.as_int();
      // Values inside the int range use the 4-byte type; others use i8. For example, 5 gives an
      // int, while 3000000000, which is above 2147483647, gives an i8.
      if (i >= INT_MIN && i <= INT_MAX) out = xmlrpc_int_new(&e.env, static_cast<int>(i));
      else out = xmlrpc_i8_new(&e.env, static_cast<xmlrpc_int64>(i));
      break;
    }
    case Kind::Real: out = xmlrpc_double_new(&e.env, v.as_real()); break;
    case Kind::Text: return new_string(v.as_text());
    case Kind::DateTime: {
      using namespace std::chrono;
      DateTime t = v.as_datetime();
      // Flooring to days keeps the remainder nonnegative even before the epoch. For example,
      // 12:00:05.200000 gives us=43205200000, which splits into h=12, m=0, s=5 and u=200000.
      auto days = floor<std::chrono::days>(t);
      year_month_day ymd{days};
      long long us = (t - days).count();
      xmlrpc_datetime dt{};
      dt.Y = static_cast<unsigned>(static_cast<int>(ymd.year()));
      dt.M = static_cast<unsigned>(ymd.month());
      dt.D = static_cast<unsigned>(ymd.day());
      dt.h = static_cast<unsigned>(us / 3600000000LL);
      dt.m = static_cast<unsigned>(us / 60000000LL % 60);
      dt.s = static_cast<unsigned>(us / 1000000LL % 60);
      dt.u = static_cast<unsigned>(us % 1000000LL);
      out = xmlrpc_datetime_new(&e.env, dt);
      break;
    }
    // A time span travels as its str text, such as "0:00:05", and reads back as text, not as a
    // time span.
    case Kind::TimeSpan: return new_string(str(v));
    case Kind::Bytes: {
      const std::string& d = v.as_bytes().data;
      out = xmlrpc_base64_new(&e.env, d.size(), reinterpret_cast<const unsigned char*>(d.data()));
      break;
    }
    case Kind::List: {
      out = xmlrpc_array_new(&e.env);
      e.check();
      for (const auto& item : v.as_list()) {
        xmlrpc_value* c = nullptr;
        try {
          c = to_c(item);
        } catch (...) {
          xmlrpc_DECREF(out);
          throw;
        }
        // The array keeps its own reference, so c is released right away. On a fault the array is
        // released first, then check throws.
        xmlrpc_array_append_item(&e.env, out, c);
        xmlrpc_DECREF(c);
        if (e.env.fault_occurred) {
          xmlrpc_DECREF(out);
          e.check();
        }
      }
      return out;
    }
    case Kind::Mapping: {
      out = xmlrpc_struct_new(&e.env);
      e.check();
      for (const auto& entry : v.as_mapping()) {
        xmlrpc_value* c = nullptr;
        try {
          c = to_c(entry.value);
        } catch (...) {
          xmlrpc_DECREF(out);
          throw;
        }
        xmlrpc_value* key = nullptr;
        try {
          key = new_string(entry.key);
        } catch (...) {
          xmlrpc_DECREF(c);
          xmlrpc_DECREF(out);
          throw;
        }
        // Key and value are released once stored. A fault releases the struct before check throws.
        xmlrpc_struct_set_value_v(&e.env, out, key, c);
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(c);
        if (e.env.fault_occurred) {
          xmlrpc_DECREF(out);
          e.check();
        }
      }
      return out;
    }
    case Kind::Element: return new_string(str(v));
  }
  // Reached by the scalar, date-time and bytes cases, none of which check right after building.
  e.check();
  return out;
}

}  // namespace

Value from_xmlrpc(const xmlrpc_c::value& v) {
  // Once conversion is done, c releases the reference that cValue handed out.
  CRef c(v.cValue());  // cValue hands out a new reference
  return from_c(c.p);
}

xmlrpc_c::value to_xmlrpc(const Value& v) {
  xmlrpc_value* c = to_c(v);
  xmlrpc_c::value out(c);  // takes its own reference
  // The wrapper holds its own reference, so the one from to_c is dropped here.
  xmlrpc_DECREF(c);
  return out;
}

}  // namespace relvo
