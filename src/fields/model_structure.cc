#include "fields/model_structure.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace simloom {

namespace {

using Rows = std::vector<std::vector<int>>;

[[noreturn]] void refuse(const char* field, int64_t i, int64_t value, const std::string& why) {
  throw std::invalid_argument(std::string(field) + "[" + std::to_string(i) + "] is " +
                              std::to_string(value) + ", " + why);
}

void expect(const char* field, const int* actual, const std::vector<int>& derived) {
  for (size_t i = 0; i < derived.size(); ++i) {
    if (actual[i] != derived[i]) {
      refuse(field, int64_t(i), actual[i],
             "but MuJoCo derives " + std::to_string(derived[i]) + " from the model's trees");
    }
  }
}

void expect_size(const char* name, mjtSize actual, size_t derived) {
  if (uint64_t(actual) != derived) {
    throw std::invalid_argument(std::string(name) + " is " + std::to_string(actual) +
                                ", but MuJoCo derives " + std::to_string(derived) +
                                " from the model's trees");
  }
}

// every walk up a tree below ends: parents come before their children
void check_order(const mjModel* m) {
  if (m->nbody > 0 && m->body_parentid[0] != 0) {
    refuse("body_parentid", 0, m->body_parentid[0], "but the world is its own parent");
  }
  for (mjtSize b = 1; b < m->nbody; ++b) {
    if (m->body_parentid[b] < 0 || m->body_parentid[b] >= b) {
      refuse("body_parentid", b, m->body_parentid[b], "not an earlier body");
    }
  }
  for (mjtSize i = 0; i < m->nv; ++i) {
    if (m->dof_parentid[i] < -1 || m->dof_parentid[i] >= i) {
      refuse("dof_parentid", i, m->dof_parentid[i], "not an earlier dof or -1");
    }
    if (m->dof_bodyid[i] < 0 || m->dof_bodyid[i] >= m->nbody) {
      refuse("dof_bodyid", i, m->dof_bodyid[i], "not a body");
    }
    if (m->body_simple[m->dof_bodyid[i]] < 0) {
      refuse("body_simple", m->dof_bodyid[i], m->body_simple[m->dof_bodyid[i]], "negative");
    }
  }
}

std::vector<int> flatten(const Rows& rows, std::vector<int>* nnz, std::vector<int>* adr) {
  std::vector<int> all;
  for (const auto& row : rows) {
    if (adr) adr->push_back(int(all.size()));
    if (nnz) nnz->push_back(int(row.size()));
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

int position(const std::vector<int>& row, int column) {
  return int(std::lower_bound(row.begin(), row.end(), column) - row.begin());
}

// dof_simplenum: how many dofs from this one on belong to simple bodies
void check_simple(const mjModel* m) {
  std::vector<int> simplenum(size_t(m->nv), 0);
  for (mjtSize i = m->nv - 1; i >= 0; --i) {
    if (!m->body_simple[m->dof_bodyid[i]]) continue;
    simplenum[i] = 1 + (i + 1 < m->nv ? simplenum[i + 1] : 0);
  }
  expect("dof_simplenum", m->dof_simplenum, simplenum);
}

// the inertia's patterns: the legacy rows (a dof and its ancestors, diagonal
// first, at dof_Madr), the reduced lower rows (without the known zeros between
// dofs of one simple body), the full rows (ancestors and descendants) and the
// maps between them
void check_inertia(const mjModel* m) {
  const size_t nv = size_t(m->nv);
  Rows chain(nv), lower(nv), full(nv);
  std::vector<int> madr;
  int legacy = 0;
  for (size_t i = 0; i < nv; ++i) {
    for (int j = int(i); j >= 0; j = m->dof_parentid[j]) chain[i].push_back(j);
    madr.push_back(legacy);
    legacy += int(chain[i].size());
    // the full rows hold each legacy entry at most twice: all bounded by the model's nM
    if (legacy > m->nM) expect_size("nM", m->nM, size_t(legacy));
    for (auto j = chain[i].rbegin(); j != chain[i].rend(); ++j) {
      const bool known_zero = *j != int(i) && m->dof_simplenum[i] > 0 &&
                              m->dof_bodyid[*j] == m->dof_bodyid[i];
      if (!known_zero) lower[i].push_back(*j);
    }
    full[i].assign(chain[i].rbegin(), chain[i].rend());
  }
  for (size_t i = 0; i < nv; ++i) {
    for (size_t k = 1; k < chain[i].size(); ++k) full[chain[i][k]].push_back(int(i));
  }
  expect_size("nM", m->nM, size_t(legacy));
  expect("dof_Madr", m->dof_Madr, madr);

  std::vector<int> M_rownnz, M_rowadr, D_rownnz, D_rowadr, D_diag, mapM2M, mapM2D, mapD2M;
  const std::vector<int> M_colind = flatten(lower, &M_rownnz, &M_rowadr);
  const std::vector<int> D_colind = flatten(full, &D_rownnz, &D_rowadr);
  expect_size("nC", m->nC, M_colind.size());
  expect_size("nD", m->nD, D_colind.size());
  for (size_t i = 0; i < nv; ++i) {
    D_diag.push_back(position(full[i], int(i)));
    for (int j : lower[i]) {
      const auto up = std::find(chain[i].begin(), chain[i].end(), j) - chain[i].begin();
      mapM2M.push_back(madr[i] + int(up));
      mapD2M.push_back(D_rowadr[i] + position(full[i], j));
    }
    for (int j : full[i]) {
      const int r = std::max(int(i), j), c = std::min(int(i), j);
      const bool kept = std::binary_search(lower[r].begin(), lower[r].end(), c);
      mapM2D.push_back(kept ? M_rowadr[r] + position(lower[r], c) : -1);
    }
  }
  expect("M_rownnz", m->M_rownnz, M_rownnz);
  expect("M_rowadr", m->M_rowadr, M_rowadr);
  expect("M_colind", m->M_colind, M_colind);
  expect("mapM2M", m->mapM2M, mapM2M);
  expect("D_rownnz", m->D_rownnz, D_rownnz);
  expect("D_rowadr", m->D_rowadr, D_rowadr);
  expect("D_diag", m->D_diag, D_diag);
  expect("D_colind", m->D_colind, D_colind);
  expect("mapM2D", m->mapM2D, mapM2D);
  expect("mapD2M", m->mapD2M, mapD2M);
}

// the body-dof pattern: a body's row holds the dofs of its ancestors, its own
// and its descendants'
void check_body_dofs(const mjModel* m) {
  Rows rows(size_t(m->nbody)), own(size_t(m->nbody));
  uint64_t total = 0;
  auto add = [&](int row, int dof) {
    // a crafted tree may ask for far more than the model holds: stop at that
    if (++total > uint64_t(m->nB)) expect_size("nB", m->nB, total);
    rows[row].push_back(dof);
  };
  for (mjtSize j = 0; j < m->nv; ++j) {
    own[m->dof_bodyid[j]].push_back(int(j));
    // up the tree from the dof's body: the dof is in every row on the way
    for (int a = m->dof_bodyid[j];; a = m->body_parentid[a]) {
      add(a, int(j));
      if (a == 0) break;
    }
  }
  for (mjtSize b = 1; b < m->nbody; ++b) {
    // a body's row also holds the dofs of its strict ancestors
    for (int a = m->body_parentid[b];; a = m->body_parentid[a]) {
      for (int j : own[a]) add(int(b), j);
      if (a == 0) break;
    }
  }
  for (auto& row : rows) std::sort(row.begin(), row.end());
  std::vector<int> nnz, adr;
  const std::vector<int> colind = flatten(rows, &nnz, &adr);
  expect_size("nB", m->nB, colind.size());
  expect("B_rownnz", m->B_rownnz, nnz);
  expect("B_rowadr", m->B_rowadr, adr);
  expect("B_colind", m->B_colind, colind);
}

// the bodies' roots and dofs, and the kinematic trees: one per child of the
// world with dofs below it, numbered in body order; a static body has none
void check_trees(const mjModel* m) {
  const size_t nbody = size_t(m->nbody);
  std::vector<int> root(nbody, 0), dofnum(nbody, 0), dofadr(nbody, -1);
  for (size_t b = 1; b < nbody; ++b) {
    root[b] = m->body_parentid[b] == 0 ? int(b) : root[m->body_parentid[b]];
  }
  std::vector<bool> moves(nbody, false);
  for (mjtSize i = 0; i < m->nv; ++i) {
    const int b = m->dof_bodyid[i];
    if (dofadr[b] < 0) dofadr[b] = int(i);
    ++dofnum[b];
    moves[root[b]] = true;
  }
  expect("body_rootid", m->body_rootid, root);
  expect("body_dofnum", m->body_dofnum, dofnum);
  expect("body_dofadr", m->body_dofadr, dofadr);
  std::vector<int> tree(nbody, -1), bodyadr, bodynum, dofs_at, dofs;
  for (size_t b = 1; b < nbody; ++b) {
    if (!moves[root[b]]) continue;
    if (root[b] == int(b)) {
      bodyadr.push_back(int(b));
      bodynum.push_back(0);
    }
    tree[b] = tree[root[b]] >= 0 ? tree[root[b]] : int(bodyadr.size()) - 1;
    ++bodynum[tree[b]];
  }
  expect_size("ntree", m->ntree, bodyadr.size());
  expect("body_treeid", m->body_treeid, tree);
  std::vector<int> dof_tree(size_t(m->nv));
  dofs_at.assign(bodyadr.size(), -1);
  dofs.assign(bodyadr.size(), 0);
  for (mjtSize i = 0; i < m->nv; ++i) {
    const int t = tree[m->dof_bodyid[i]];
    dof_tree[i] = t;
    if (dofs_at[t] < 0) dofs_at[t] = int(i);
    ++dofs[t];
  }
  expect("dof_treeid", m->dof_treeid, dof_tree);
  expect("tree_bodyadr", m->tree_bodyadr, bodyadr);
  expect("tree_bodynum", m->tree_bodynum, bodynum);
  expect("tree_dofadr", m->tree_dofadr, dofs_at);
  expect("tree_dofnum", m->tree_dofnum, dofs);
}

}  // namespace

void check_model_structure(const mjModel* m) {
  check_order(m);
  check_trees(m);
  check_simple(m);
  check_inertia(m);
  check_body_dofs(m);
}

}  // namespace simloom
