// Intrusive doubly linked list.
#pragma once

// Serves as list head and as element alike: a node pointing at itself is an empty list or an
// unlinked element, so zeroed memory needs init() first.
struct list_node {
    list_node *prev = this;
    list_node *next = this;

    bool empty() const { return next == this; }
    bool linked() const { return next != this; }
    void init() { prev = next = this; }
    void insert_before(list_node *n)
    {
        n->prev = prev;
        n->next = this;
        prev->next = n;
        prev = n;
    }
    void push_back(list_node *n) { insert_before(n); }
    // Pointing back at itself makes linked() false and a second unlink() harmless.
    void unlink()
    {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
};

#define container_of(ptr, type, member)                                                            \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - __builtin_offsetof(type, member))
