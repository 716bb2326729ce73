// Encode and decode throughput of our codec beside libprotobuf's generated
// code, for a 20-column row change and a 1 MiB log data response. Both
// sides hold the same value: the library's message is parsed from our bytes.
//
//   build/tools/codec_bench/codec_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include "gen/messages.hpp"
#include "wire.pb.h"

namespace {

using namespace qz::types;

DbInputEntity row_change(uint64_t tx, int columns) {
  DbInputEntity e;
  e.tx = tx;
  e.table = TableRef{.oid = 16384, .db = "shop", .schema = "public", .table = "order_items"};
  for (int i = 1; i <= columns; ++i) {
    auto n = static_cast<uint32_t>(i);
    e.table->columns.push_back(ColumnRef{.attnum = n, .oid = 20 + n % 5, .name = "column_" + std::to_string(i), .pk = i == 1});
    VarType old_value, new_value;
    switch (i % 4) {
      case 0:
        old_value = VarType::make_int(-1000 * i);
        new_value = VarType::make_int(1000 * i + static_cast<int64_t>(tx));
        break;
      case 1:
        old_value = VarType::make_text("previous value of column " + std::to_string(i));
        new_value = VarType::make_text("current value of column " + std::to_string(i));
        break;
      case 2:
        old_value = VarType::make_flt(i * 0.25);
        new_value = VarType::make_flt(i * 1.5);
        break;
      default:
        old_value = VarType::make_bool(false);
        new_value = VarType::make_uint(tx * 7 + n);
    }
    e.old_data[n] = std::move(old_value);
    e.new_data[n] = std::move(new_value);
  }
  e.action = Action::Update;
  e.origin = PeerUuid{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  e.iso = Isolation::ReadCommitted;
  e.user_role = "application";
  e.jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhcHAifQ.c2lnbmF0dXJl";
  return e;
}

WalDataResponse log_data(size_t min_bytes) {
  WalDataResponse r;
  r.term = 42;
  r.base = BaseApi{.version = 1, .peer = PeerUuid{1, 2}};
  uint64_t tx = 1000;
  while (encoded_len(r) < min_bytes) {
    WalData d;
    d.subterm = static_cast<uint32_t>(r.data.size() + 1);
    for (int i = 0; i < 8; ++i) d.data.push_back(row_change(tx++, 20));
    d.state = SubtermState::ClusterCommited;
    d.prev = EntityKey{.term = 42, .subterm = d.subterm - 1};
    r.data.push_back(std::move(d));
  }
  return r;
}

template <class M>
void ours_encode(benchmark::State& state, const M& m) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode_append(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

template <class M>
void ours_decode(benchmark::State& state, const M& m) {
  const std::string bytes = encode_to_string(m);
  for (auto _ : state) {
    auto got = decode_message<M>(bytes);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class P, class M>
void library_encode(benchmark::State& state, const M& m) {
  P p;
  p.ParseFromString(encode_to_string(m));
  std::string out;
  for (auto _ : state) {
    p.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// A fresh message per decode, as our decoder makes one.
template <class P, class M>
void library_decode(benchmark::State& state, const M& m) {
  const std::string bytes = encode_to_string(m);
  for (auto _ : state) {
    P p;
    bool ok = p.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// One message reused across decodes: the library's fastest path.
template <class P, class M>
void library_decode_reused(benchmark::State& state, const M& m) {
  const std::string bytes = encode_to_string(m);
  P p;
  for (auto _ : state) {
    bool ok = p.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

const DbInputEntity& change20() {
  static const DbInputEntity e = row_change(7, 20);
  return e;
}

const WalDataResponse& response1m() {
  static const WalDataResponse r = log_data(1 << 20);
  return r;
}

void BM_RowChange20_Encode_Ours(benchmark::State& s) { ours_encode(s, change20()); }
void BM_RowChange20_Encode_Libprotobuf(benchmark::State& s) { library_encode<qzwire::DbInputEntity>(s, change20()); }
void BM_RowChange20_Decode_Ours(benchmark::State& s) { ours_decode(s, change20()); }
void BM_RowChange20_Decode_Libprotobuf(benchmark::State& s) { library_decode<qzwire::DbInputEntity>(s, change20()); }
void BM_RowChange20_Decode_LibprotobufReused(benchmark::State& s) {
  library_decode_reused<qzwire::DbInputEntity>(s, change20());
}
void BM_WalDataResponse1M_Encode_Ours(benchmark::State& s) { ours_encode(s, response1m()); }
void BM_WalDataResponse1M_Encode_Libprotobuf(benchmark::State& s) {
  library_encode<qzwire::WalDataResponse>(s, response1m());
}
void BM_WalDataResponse1M_Decode_Ours(benchmark::State& s) { ours_decode(s, response1m()); }
void BM_WalDataResponse1M_Decode_Libprotobuf(benchmark::State& s) {
  library_decode<qzwire::WalDataResponse>(s, response1m());
}
void BM_WalDataResponse1M_Decode_LibprotobufReused(benchmark::State& s) {
  library_decode_reused<qzwire::WalDataResponse>(s, response1m());
}

BENCHMARK(BM_RowChange20_Encode_Ours);
BENCHMARK(BM_RowChange20_Encode_Libprotobuf);
BENCHMARK(BM_RowChange20_Decode_Ours);
BENCHMARK(BM_RowChange20_Decode_Libprotobuf);
BENCHMARK(BM_RowChange20_Decode_LibprotobufReused);
BENCHMARK(BM_WalDataResponse1M_Encode_Ours);
BENCHMARK(BM_WalDataResponse1M_Encode_Libprotobuf);
BENCHMARK(BM_WalDataResponse1M_Decode_Ours);
BENCHMARK(BM_WalDataResponse1M_Decode_Libprotobuf);
BENCHMARK(BM_WalDataResponse1M_Decode_LibprotobufReused);

}  // namespace

BENCHMARK_MAIN();
