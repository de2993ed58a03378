#pragma once
// An owning list of nodes that also know their neighbours (`next`, `prev`: non-owning pointers).
// Indexable like an array; removed nodes keep their stale neighbours.

#include <cstddef>
#include <memory>
#include <vector>

namespace vavudud
{

template <class T>
class LinkedList
{
  public:
    [[nodiscard]] std::size_t size() const { return container_.size(); }
    [[nodiscard]] bool empty() const { return container_.empty(); }
    T& operator[](std::size_t index) const { return *container_[index]; }
    T& front() const { return *container_.front(); }
    T& back() const { return *container_.back(); }

    // The node goes before the one now at `index`, or last when index is the size.
    void insert(std::unique_ptr<T> node, std::size_t index)
    {
        T* after = index < container_.size() ? container_[index].get() : nullptr;
        T* before = index > 0 ? container_[index - 1].get() : nullptr;
        node->next = after;
        node->prev = before;
        if (after)
            after->prev = node.get();
        if (before)
            before->next = node.get();
        container_.insert(container_.begin() + static_cast<std::ptrdiff_t>(index), std::move(node));
    }

    // Removes [first, last) and hands the nodes back; their neighbours are joined.
    std::vector<std::unique_ptr<T>> removeSubrange(std::size_t first, std::size_t last)
    {
        std::vector<std::unique_ptr<T>> removed;
        if (first >= last)
            return removed;
        T* before = first > 0 ? container_[first - 1].get() : nullptr;
        T* after = last < container_.size() ? container_[last].get() : nullptr;
        if (before)
            before->next = after;
        if (after)
            after->prev = before;
        auto begin = container_.begin() + static_cast<std::ptrdiff_t>(first);
        auto end = container_.begin() + static_cast<std::ptrdiff_t>(last);
        removed.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
        container_.erase(begin, end);
        return removed;
    }

    // The same, appending the removed nodes to `into`: no list of them is made.
    void removeSubrange(std::size_t first, std::size_t last, std::vector<std::unique_ptr<T>>& into)
    {
        if (first >= last)
            return;
        T* before = first > 0 ? container_[first - 1].get() : nullptr;
        T* after = last < container_.size() ? container_[last].get() : nullptr;
        if (before)
            before->next = after;
        if (after)
            after->prev = before;
        auto begin = container_.begin() + static_cast<std::ptrdiff_t>(first);
        auto end = container_.begin() + static_cast<std::ptrdiff_t>(last);
        into.insert(into.end(), std::make_move_iterator(begin), std::make_move_iterator(end));
        container_.erase(begin, end);
    }

    void clear() { container_.clear(); }

    friend bool operator==(const LinkedList& a, const LinkedList& b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.container_[i] != b.container_[i])
                return false;
        return true;
    }

  private:
    std::vector<std::unique_ptr<T>> container_;
};

} // namespace vavudud
