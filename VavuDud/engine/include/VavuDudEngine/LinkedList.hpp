#pragma once
// An owning list of nodes that also know their neighbours (`next`, `prev`: non-owning pointers).
// Indexable like an array; removed nodes keep their stale neighbours.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace vavudud
{

template <class T>
class LinkedList
{
  public:
    LinkedList() = default;
    ~LinkedList() { clear(); }
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    [[nodiscard]] std::size_t size() const { return container_.size(); }
    [[nodiscard]] bool empty() const { return container_.empty(); }
    T& operator[](std::size_t index) const { return *container_[index]; }
    T& front() const { return *container_.front(); }
    T& back() const { return *container_.back(); }

    // The node goes before the one now at `index`, or last when index is the size.
    void insert(std::unique_ptr<T> node, std::size_t index)
    {
        T* after = index < container_.size() ? container_[index] : nullptr;
        T* before = index > 0 ? container_[index - 1] : nullptr;
        node->next = after;
        node->prev = before;
        if (after)
            after->prev = node.get();
        if (before)
            before->next = node.get();
        container_.insert(container_.begin() + static_cast<std::ptrdiff_t>(index), node.get());
        (void)node.release();
    }

    // Removes [first, last) and hands the nodes back; their neighbours are joined.
    std::vector<std::unique_ptr<T>> removeSubrange(std::size_t first, std::size_t last)
    {
        std::vector<std::unique_ptr<T>> removed;
        removeSubrange(first, last, removed);
        return removed;
    }

    // The same, appending the removed nodes to `into`: no list of them is made.
    void removeSubrange(std::size_t first, std::size_t last, std::vector<std::unique_ptr<T>>& into)
    {
        if (first >= last)
            return;
        auto begin = container_.begin() + static_cast<std::ptrdiff_t>(first);
        auto end = container_.begin() + static_cast<std::ptrdiff_t>(last);
        into.reserve(into.size() + (last - first));
        for (auto it = begin; it != end; ++it)
            into.emplace_back(*it);
        container_.erase(begin, end);
        // The removed nodes keep their links; their old neighbours now meet at `first`.
        join(first);
    }

    // Moves the nodes of [first, middle) to the end of [first, last), in their order, and joins them to
    // their new neighbours (and to each other: they may have been emptied of their links): lines scrolled
    // out of a region serve as the lines scrolled in, at no allocation.
    void rotate(std::size_t first, std::size_t middle, std::size_t last)
    {
        if (first >= middle || middle > last)
            return;
        const auto begin = container_.begin();
        std::rotate(begin + static_cast<std::ptrdiff_t>(first), begin + static_cast<std::ptrdiff_t>(middle),
                    begin + static_cast<std::ptrdiff_t>(last));
        join(first);
        for (std::size_t i = last - (middle - first); i <= last; ++i)
            join(i);
    }

    void clear()
    {
        for (T* node : container_)
            delete node;
        container_.clear();
    }

    friend bool operator==(const LinkedList& a, const LinkedList& b) { return a.container_ == b.container_; }

  private:
    // Makes the nodes at `index - 1` and `index` neighbours; at either end of the list, the end.
    void join(std::size_t index)
    {
        T* before = index > 0 ? container_[index - 1] : nullptr;
        T* after = index < container_.size() ? container_[index] : nullptr;
        if (before)
            before->next = after;
        if (after)
            after->prev = before;
    }

    // Owned: plain pointers so that inserting and removing move the rest as a block of memory.
    std::vector<T*> container_;
};

} // namespace vavudud
