/*
 * atomic.h --
 *
 *    Atomic words for records that may live in memory shared between
 *    processes: each is a plain integer in a struct (no pointers, no
 *    process-local state), changed only through these helpers, which are
 *    sequentially consistent.
 *
 *    The 64-bit helpers are single instructions on this 64-bit build; on a
 *    32-bit processor they would be compare-and-swap loops over the 8 bytes.
 */
#pragma once

#include <cstdint>

struct Atomic_uint32 {
   uint32_t value;
};

struct Atomic_uint64 {
   alignas(8) uint64_t value;
};

static inline uint32_t
Atomic_Read32(const Atomic_uint32 *var)
{
   return __atomic_load_n(&var->value, __ATOMIC_SEQ_CST);
}

static inline void
Atomic_Write32(Atomic_uint32 *var, uint32_t value)
{
   __atomic_store_n(&var->value, value, __ATOMIC_SEQ_CST);
}

/* Stores newValue when the word holds oldValue; returns the word's old value. */
static inline uint32_t
Atomic_ReadIfEqualWrite32(Atomic_uint32 *var, uint32_t oldValue, uint32_t newValue)
{
   __atomic_compare_exchange_n(&var->value, &oldValue, newValue, false,
                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   return oldValue;
}

/* Adds addend; returns the old value. */
static inline uint32_t
Atomic_FetchAdd32(Atomic_uint32 *var, uint32_t addend)
{
   return __atomic_fetch_add(&var->value, addend, __ATOMIC_SEQ_CST);
}

/* Stores value; returns the old value. */
static inline uint32_t
Atomic_Exchange32(Atomic_uint32 *var, uint32_t value)
{
   return __atomic_exchange_n(&var->value, value, __ATOMIC_SEQ_CST);
}

static inline uint64_t
Atomic_Read64(const Atomic_uint64 *var)
{
   return __atomic_load_n(&var->value, __ATOMIC_SEQ_CST);
}

static inline void
Atomic_Write64(Atomic_uint64 *var, uint64_t value)
{
   __atomic_store_n(&var->value, value, __ATOMIC_SEQ_CST);
}

/* Stores newValue when the word holds oldValue; returns the word's old value. */
static inline uint64_t
Atomic_ReadIfEqualWrite64(Atomic_uint64 *var, uint64_t oldValue, uint64_t newValue)
{
   __atomic_compare_exchange_n(&var->value, &oldValue, newValue, false,
                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   return oldValue;
}

/* Adds addend; returns the old value. */
static inline uint64_t
Atomic_FetchAdd64(Atomic_uint64 *var, uint64_t addend)
{
   return __atomic_fetch_add(&var->value, addend, __ATOMIC_SEQ_CST);
}

/* Stores value; returns the old value. */
static inline uint64_t
Atomic_Exchange64(Atomic_uint64 *var, uint64_t value)
{
   return __atomic_exchange_n(&var->value, value, __ATOMIC_SEQ_CST);
}

/* Pointer-sized compare-and-swap for slots that hold a pointer. */
static inline void *
Atomic_ReadIfEqualWritePtr(void **slot, void *oldValue, void *newValue)
{
   __atomic_compare_exchange_n(slot, &oldValue, newValue, false,
                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   return oldValue;
}

static inline void *
Atomic_ReadPtr(void *const *slot)
{
   return __atomic_load_n(slot, __ATOMIC_SEQ_CST);
}

/* One round of a spin loop. */
static inline void
Atomic_Pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
   __builtin_ia32_pause();
#elif defined(__aarch64__)
   __asm__ __volatile__("yield");
#endif
}
