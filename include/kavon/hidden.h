/* Forced into every boot64 translation unit: every symbol, declared or defined, binds locally, so
 * position-independent code reaches it PC-relative instead of through a global offset table that
 * nothing would fill in. */
#pragma GCC visibility push(hidden)
