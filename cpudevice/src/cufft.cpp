// cuFFT on single-precision FFTW.
//
// A 2-D transform is composed from FFTW_ESTIMATE 1-D plans: the rows in batches of kBatch,
// then the columns in blocks of kBatch copied into a contiguous per-thread scratch, transformed
// there and copied back. Estimate plans are chosen without timing, so every run on a machine
// executes the same arithmetic, and each row or column is computed by the same plan whatever
// the number of threads: the results are bit-identical from run to run. A 1-D batched plan is
// the row phase alone. A plan of several transforms (cufftPlanMany) runs the very plans of one
// transform on each of them, so that each comes out as a plan of one would give it. Batches and
// blocks go to whichever thread is free, so that a thread held up by another process delays only
// the batch it is on.
#include <cuda_runtime.h>
#include <cufft.h>
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host_pool.h"
#include "runtime_state.h"

namespace {

constexpr int kBatch = 16;
// Below this many samples a transform runs on the calling thread alone.
constexpr size_t kParallelSamples = 16384;

// FFTW's planner (plan creation and destruction) is not thread-safe; execution is.
std::mutex plannerMutex;

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<fftwf_complex, FftwFree>;

// fftwf_malloc'ed storage whose start has the given FFTW alignment offset, for planning.
struct PlanningBuffer {
    FftwBuffer base;
    fftwf_complex* data = nullptr;
    bool allocate(size_t elements, int alignmentOffset) {
        const size_t padding = 128;
        base.reset(static_cast<fftwf_complex*>(fftwf_malloc(elements * sizeof(fftwf_complex) + padding)));
        if (!base) return false;
        data = reinterpret_cast<fftwf_complex*>(reinterpret_cast<char*>(base.get()) + alignmentOffset);
        return true;
    }
};

struct FftwPlan {
    fftwf_plan plan = nullptr;
    FftwPlan() = default;
    FftwPlan(const FftwPlan&) = delete;
    FftwPlan& operator=(const FftwPlan&) = delete;
    ~FftwPlan() {
        if (plan) fftwf_destroy_plan(plan);
    }
};

// Plans for `count` transforms of length n, element stride `stride`, transform distance `dist`.
fftwf_plan plan_many(int n, int count, int stride, int dist, fftwf_complex* in, fftwf_complex* out, int sign,
                     unsigned flags) {
    return fftwf_plan_many_dft(1, &n, count, in, nullptr, stride, dist, out, nullptr, stride, dist, sign,
                               flags | FFTW_ESTIMATE);
}

// The row phase for one direction, placement and pair of data alignments. New-array
// execution requires the arrays to have the alignment of those the plan was made for.
struct RowPlans {
    int sign;
    bool inPlace;
    int inAlignment;
    int outAlignment;
    FftwPlan full;  // kBatch rows
    FftwPlan tail;  // the rows % kBatch last rows
};

// The column phase of one direction on the scratch: kBatch columns side by side, row-major.
struct ColumnPlans {
    FftwPlan full;
    FftwPlan tail;
};

struct Plan {
    int rows;        // transforms of the row phase: nx of a 2-D plan, the batch of a 1-D plan
    int length;      // length of each row transform: ny of a 2-D plan, nx of a 1-D plan
    int columnLength;  // nx of a 2-D plan; 0 for a 1-D plan (no column phase)
    // The transforms of the plan, each of rows x length samples, the next one `inDistance`
    // samples on in the input and `outDistance` in the output.
    int items = 1;
    size_t inDistance = 0;
    size_t outDistance = 0;
    std::vector<std::unique_ptr<RowPlans>> rowPlans;
    ColumnPlans columnPlans[2];  // [0] forward, [1] inverse
    // The work area, charged against the device capacity as the platform allocates it with the plan.
    cpudevice::DeviceCharge workArea;
};

std::mutex registryMutex;
std::map<cufftHandle, std::unique_ptr<Plan>> registry;
cufftHandle nextHandle = 1;

int direction_index(int sign) { return sign == FFTW_FORWARD ? 0 : 1; }

// Makes the row plans of one variant; called with plannerMutex held.
std::unique_ptr<RowPlans> make_row_plans(const Plan& p, int sign, bool inPlace, int inAlignment, int outAlignment) {
    auto plans = std::make_unique<RowPlans>();
    plans->sign = sign;
    plans->inPlace = inPlace;
    plans->inAlignment = inAlignment;
    plans->outAlignment = outAlignment;
    const int batch = std::min(p.rows, kBatch);
    const size_t elements = static_cast<size_t>(batch) * p.length;
    PlanningBuffer in, out;
    if (!in.allocate(elements, inAlignment)) return nullptr;
    if (!inPlace && !out.allocate(elements, outAlignment)) return nullptr;
    fftwf_complex* dst = inPlace ? in.data : out.data;
    const unsigned flags = inPlace ? 0u : FFTW_PRESERVE_INPUT;
    if (p.rows >= kBatch) {
        plans->full.plan = plan_many(p.length, kBatch, 1, p.length, in.data, dst, sign, flags);
        if (!plans->full.plan) return nullptr;
    }
    if (p.rows % kBatch) {
        plans->tail.plan = plan_many(p.length, p.rows % kBatch, 1, p.length, in.data, dst, sign, flags);
        if (!plans->tail.plan) return nullptr;
    }
    return plans;
}

// Makes the column plans of both directions; called with plannerMutex held.
bool make_column_plans(Plan& p) {
    PlanningBuffer scratch;
    if (!scratch.allocate(static_cast<size_t>(kBatch) * p.columnLength, 0)) return false;
    for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
        ColumnPlans& c = p.columnPlans[direction_index(sign)];
        if (p.length >= kBatch) {
            c.full.plan = plan_many(p.columnLength, kBatch, kBatch, 1, scratch.data, scratch.data, sign, 0);
            if (!c.full.plan) return false;
        }
        if (p.length % kBatch) {
            c.tail.plan =
                plan_many(p.columnLength, p.length % kBatch, kBatch, 1, scratch.data, scratch.data, sign, 0);
            if (!c.tail.plan) return false;
        }
    }
    return true;
}

// Finds or makes the row plans for this execution.
const RowPlans* row_plans_for(Plan& p, int sign, fftwf_complex* in, fftwf_complex* out) {
    const bool inPlace = in == out;
    const int inAlignment = fftwf_alignment_of(reinterpret_cast<float*>(in));
    const int outAlignment = inPlace ? inAlignment : fftwf_alignment_of(reinterpret_cast<float*>(out));
    std::lock_guard<std::mutex> lock(plannerMutex);
    for (const auto& r : p.rowPlans)
        if (r->sign == sign && r->inPlace == inPlace && r->inAlignment == inAlignment &&
            r->outAlignment == outAlignment)
            return r.get();
    auto made = make_row_plans(p, sign, inPlace, inAlignment, outAlignment);
    if (!made) return nullptr;
    p.rowPlans.push_back(std::move(made));
    return p.rowPlans.back().get();
}

// The transforms a plan runs: `items` of rows x length samples each, `inDistance` and
// `outDistance` samples apart.
struct PlanShape {
    int rows, length, columnLength;
    int items;
    size_t inDistance, outDistance;
};

cufftResult create_plan(cufftHandle* handle, const PlanShape& shape) {
    auto p = std::make_unique<Plan>();
    p->rows = shape.rows;
    p->length = shape.length;
    p->columnLength = shape.columnLength;
    p->items = shape.items;
    p->inDistance = shape.inDistance;
    p->outDistance = shape.outDistance;
    const int columnLength = shape.columnLength;
    // An estimate of the work area cuFFT allocates with the plan: one buffer of the plan's
    // size x batch complex elements, the data of its transforms once.
    if (!p->workArea.take(static_cast<size_t>(shape.items) * shape.rows * shape.length * sizeof(cufftComplex)))
        return CUFFT_ALLOC_FAILED;
    {
        std::lock_guard<std::mutex> lock(plannerMutex);
        // The common case, aligned in-place data, is planned now so that execution starts at once.
        for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
            auto made = make_row_plans(*p, sign, true, 0, 0);
            if (made) p->rowPlans.push_back(std::move(made));
        }
        if (p->rowPlans.size() != 2 || (columnLength > 1 && !make_column_plans(*p))) {
            p.reset();
            return CUFFT_ALLOC_FAILED;
        }
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    *handle = nextHandle++;
    registry.emplace(*handle, std::move(p));
    return CUFFT_SUCCESS;
}

// Scratch of the column phase, one per thread, grown on demand and kept for later transforms.
thread_local FftwBuffer columnScratch;
thread_local size_t columnScratchSize = 0;

fftwf_complex* column_scratch(size_t elements) {
    if (columnScratchSize < elements) {
        columnScratch.reset(static_cast<fftwf_complex*>(fftwf_malloc(elements * sizeof(fftwf_complex))));
        columnScratchSize = columnScratch ? elements : 0;
    }
    return columnScratch.get();
}

// Row batches and column blocks of every transform of the plan are handed out together, each
// item's by the plans of a transform of its own.
void run_rows(const Plan& p, const std::vector<const RowPlans*>& plans, fftwf_complex* in, fftwf_complex* out,
              bool parallel) {
    const int batches = (p.rows + kBatch - 1) / kBatch;
    const int fullBatches = p.rows / kBatch;
    hostpool::parallel_ranges(
        static_cast<long>(p.items) * batches,
        [&](long first, long last) {
            for (long t = first; t < last; ++t) {
                const long item = t / batches;
                const long b = t % batches;
                const size_t offset = static_cast<size_t>(b) * kBatch * p.length;
                const RowPlans& rows = *plans[item];
                fftwf_execute_dft(b < fullBatches ? rows.full.plan : rows.tail.plan, in + item * p.inDistance + offset,
                                  out + item * p.outDistance + offset);
            }
        },
        parallel);
}

bool run_columns(const Plan& p, const ColumnPlans& plans, fftwf_complex* out, bool parallel) {
    const int blocks = (p.length + kBatch - 1) / kBatch;
    const int fullBlocks = p.length / kBatch;
    const size_t n = static_cast<size_t>(p.columnLength);
    const size_t rowStride = static_cast<size_t>(p.length);
    std::atomic<bool> failed{false};
    hostpool::parallel_ranges(
        static_cast<long>(p.items) * blocks,
        [&](long first, long last) {
            fftwf_complex* s = column_scratch(kBatch * n);
            if (!s) {
                failed = true;
                return;
            }
            for (long t = first; t < last; ++t) {
                fftwf_complex* data = out + (t / blocks) * p.outDistance;
                const long blk = t % blocks;
                const size_t c0 = static_cast<size_t>(blk) * kBatch;
                const size_t width = blk < fullBlocks ? kBatch : p.length - c0;
                const size_t bytes = width * sizeof(fftwf_complex);
                for (size_t r = 0; r < n; ++r) std::memcpy(s + r * kBatch, data + r * rowStride + c0, bytes);
                fftwf_execute_dft(blk < fullBlocks ? plans.full.plan : plans.tail.plan, s, s);
                for (size_t r = 0; r < n; ++r) std::memcpy(data + r * rowStride + c0, s + r * kBatch, bytes);
            }
        },
        parallel);
    return !failed;
}

// Whether the advanced layout of one side of cufftPlanMany is a row-major one the plans can take:
// unit stride and every dimension but the slowest as long as the transform's.
bool contiguous_layout(int rank, const int* n, const int* embed, int stride) {
    if (stride != 1) return false;
    for (int d = 1; d < rank; ++d)
        if (embed[d] != n[d]) return false;
    return true;
}

}  // namespace

cufftResult cufftPlan2d(cufftHandle* plan, int nx, int ny, cufftType type) {
    if (!plan) return CUFFT_INVALID_VALUE;
    if (type != CUFFT_C2C) return CUFFT_INVALID_TYPE;
    if (nx < 1 || ny < 1) return CUFFT_INVALID_SIZE;
    return create_plan(plan, PlanShape{nx, ny, nx, 1, 0, 0});
}

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
    if (!plan) return CUFFT_INVALID_VALUE;
    if (type != CUFFT_C2C) return CUFFT_INVALID_TYPE;
    if (nx < 1 || batch < 1) return CUFFT_INVALID_SIZE;
    return create_plan(plan, PlanShape{batch, nx, 0, 1, 0, 0});
}

cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist, int* onembed,
                          int ostride, int odist, cufftType type, int batch) {
    if (!plan || !n) return CUFFT_INVALID_VALUE;
    if (type != CUFFT_C2C) return CUFFT_INVALID_TYPE;
    if (rank < 1 || rank > 3 || batch < 1) return CUFFT_INVALID_SIZE;
    for (int d = 0; d < rank; ++d)
        if (n[d] < 1) return CUFFT_INVALID_SIZE;
    if (rank == 3) return CUFFT_NOT_SUPPORTED;
    const int rows = rank == 2 ? n[0] : 1;
    const int length = n[rank - 1];
    const size_t size = static_cast<size_t>(rows) * length;
    // Without both embeddings the layout is the basic one and the strides and distances are ignored.
    const bool basic = inembed == nullptr || onembed == nullptr;
    if (!basic && (!contiguous_layout(rank, n, inembed, istride) || !contiguous_layout(rank, n, onembed, ostride) ||
                   idist < 1 || odist < 1))
        return CUFFT_NOT_SUPPORTED;
    return create_plan(plan, PlanShape{rows, length, rank == 2 ? rows : 0, batch, basic ? size : idist,
                                       basic ? size : odist});
}

cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction) {
    Plan* p;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto it = registry.find(plan);
        if (it == registry.end()) return CUFFT_INVALID_PLAN;
        p = it->second.get();
    }
    if (!idata || !odata) return CUFFT_INVALID_VALUE;
    if (direction != CUFFT_FORWARD && direction != CUFFT_INVERSE) return CUFFT_INVALID_VALUE;
    // Both hold the plan's transforms, in place or not.
    const size_t lastItem = static_cast<size_t>(p->items - 1);
    const size_t inBytes = cpudevice::matrix_bytes(p->length, p->rows, p->length, sizeof(cufftComplex)) +
                           lastItem * p->inDistance * sizeof(cufftComplex);
    const size_t outBytes = cpudevice::matrix_bytes(p->length, p->rows, p->length, sizeof(cufftComplex)) +
                            lastItem * p->outDistance * sizeof(cufftComplex);
    cpudevice::require_operands("cufftExecC2C", {{"idata", idata, inBytes}, {"odata", odata, outBytes}});
    cpudevice::HostDeviceWork work;
    const int sign = direction == CUFFT_FORWARD ? FFTW_FORWARD : FFTW_BACKWARD;
    auto* in = reinterpret_cast<fftwf_complex*>(idata);
    auto* out = reinterpret_cast<fftwf_complex*>(odata);
    // A distance of an odd number of samples gives the items different alignments.
    std::vector<const RowPlans*> rows(p->items);
    for (int item = 0; item < p->items; ++item) {
        rows[item] = row_plans_for(*p, sign, in + item * p->inDistance, out + item * p->outDistance);
        if (!rows[item]) return CUFFT_ALLOC_FAILED;
    }
    const bool parallel = static_cast<size_t>(p->items) * p->rows * p->length >= kParallelSamples;
    run_rows(*p, rows, in, out, parallel);
    if (p->columnLength > 1 && !run_columns(*p, p->columnPlans[direction_index(sign)], out, parallel))
        return CUFFT_ALLOC_FAILED;
    return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan) {
    std::unique_ptr<Plan> p;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto it = registry.find(plan);
        if (it == registry.end()) return CUFFT_INVALID_PLAN;
        p = std::move(it->second);
        registry.erase(it);
    }
    std::lock_guard<std::mutex> lock(plannerMutex);
    p.reset();
    return CUFFT_SUCCESS;
}
