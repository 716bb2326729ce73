/*
 * The road of a change, as a model for SPIN (road-model.md reads it
 * action by action against rmc/src).
 *
 * Switches (#defines written in front of this file; scripts/protocol-model):
 *   NN=3|4      nodes
 *   CFG=1..     the client transactions (see "Configurations" below)
 *   RULE_ALL    the commit rule "all" instead of the default (half)
 *   MAXDOWN=k   how many times a node may stop (and restart)
 *   DOWN=n      node n - 1 is stopped at the start (it may start at any
 *               time; MAXDOWN counts the stops after that)
 *   SEQ         one client per origin: an origin's transactions run one
 *               after the other, in their order
 *   ELECT=0|1   whether a change of leader (term 2) may happen
 *   CANDIDATE=n only node n - 1 stands in that election
 *   MEND1       a leader that voted for a newer term hands out no key, and a
 *               later change of a transaction begun in an older term is
 *               refused at check-in
 *   MEND2       the leader answers for a sub-term until every node holds it
 *   MEND3       an unconfirmed member rollback is not presented as held
 *   MEND4       the order rule takes the probed end of an earlier term as
 *               part of that term
 *   MEND7       under "all" the count is fixed before the drops
 *   MEND8       a leader hands out a key only while a majority of the nodes
 *               (itself included) has voted in no newer term: a deposed
 *               leader that did not vote (paused or cut off through the
 *               election) hands out none either
 *   MEND9       keys rise along a row at every node: a member's modify and
 *               the origin's own store refuse a change of a row whose change
 *               held there (committed or prepared) carries a higher key
 *   MEND10      the origin judges its change against every earlier term's
 *               tail (the order rule, earlier terms only) before any member
 *               runs it
 *
 * Invariants, checked in every state reached:
 *   (a) one transaction per key                    (at every key handed out)
 *   (b) row order: along each row every node applies the committed changes
 *       in commit order or holds the row back      (at every commit / apply)
 *   (c) all or nothing: only a decided commit is applied anywhere, and a
 *       change rolled back is applied nowhere      (at every apply)
 *   (d) once quiet (every node up, no action left that makes progress),
 *       every node holds every committed transaction and the same rows
 */

#ifndef NN
#define NN 3
#endif
#ifndef CFG
#define CFG 1
#endif
#ifndef MAXDOWN
#define MAXDOWN 1
#endif
#ifndef ELECT
#define ELECT 1
#endif

#define NR 2            /* rows: 0 = x, 1 = y */
#define NT 2            /* terms 1 .. NT */
#define NS 4            /* sub-terms 1 .. NS of a term */
#define SK (NS + 1)
#define NK ((NT + 1) * SK)
#define KEY(t, s) ((t) * SK + (s))
#define KT(k) ((k) / SK)
#define KS(k) ((k) % SK)
#define BIT(x) (1 << (x))

/* ------------------------------------------------------------ configurations */
/* Each transaction: its origin, one or two changes, the row of each. */
#if CFG == 1
/* Two transfers of x and back at two origins, a third origin's change of x;
   a transaction of y then x. */
#define NX 4
#define CONFIG \
  torig[0] = 0; tnch[0] = 1; trow[0] = 0; \
  torig[1] = 1; tnch[1] = 1; trow[2] = 0; \
  torig[2] = 2; tnch[2] = 1; trow[4] = 0; \
  torig[3] = 0; tnch[3] = 2; trow[6] = 1; trow[7] = 0
#elif CFG == 2
/* A transaction of y then x at the first leader, another origin's change
   of x: the leader-change road. */
#define NX 2
#define CONFIG \
  torig[0] = 0; tnch[0] = 2; trow[0] = 1; trow[1] = 0; \
  torig[1] = 1; tnch[1] = 1; trow[2] = 0
#elif CFG == 3
/* Three changes of x at two origins (a value comes back). */
#define NX 3
#define CONFIG \
  torig[0] = 0; tnch[0] = 1; trow[0] = 0; \
  torig[1] = 0; tnch[1] = 1; trow[2] = 0; \
  torig[2] = 1; tnch[2] = 1; trow[4] = 0
#elif CFG == 4
/* An earlier term's tail of x, then y and x in the next term. */
#define NX 4
#define CONFIG \
  torig[0] = 1; tnch[0] = 1; trow[0] = 0; \
  torig[1] = 1; tnch[1] = 1; trow[2] = 0; \
  torig[2] = 1; tnch[2] = 1; trow[4] = 1; \
  torig[3] = 1; tnch[3] = 1; trow[6] = 0
#elif CFG == 6
/* Two changes of x and back at one origin, another origin's change of x
   (four nodes: the leader only applies them). */
#define NX 3
#define CONFIG \
  torig[0] = 1; tnch[0] = 1; trow[0] = 0; \
  torig[1] = 1; tnch[1] = 1; trow[2] = 0; \
  torig[2] = 3; tnch[2] = 1; trow[4] = 0
#elif CFG == 5
/* Three changes of x at three origins. */
#define NX 3
#define CONFIG \
  torig[0] = 0; tnch[0] = 1; trow[0] = 0; \
  torig[1] = 1; tnch[1] = 1; trow[2] = 0; \
  torig[2] = 2; tnch[2] = 1; trow[4] = 0
#endif

#ifdef CANDIDATE
#define STANDS(nn) ((nn) == CANDIDATE - 1)
#else
#define STANDS(nn) 1
#endif

#ifdef SEQ
/* every earlier transaction of the same origin is over */
#define FIRST_OF_ORIGIN(ii) ((ii) == 0 || torig[(ii) - 1] != torig[ii] || tph[(ii) - 1] >= DONE) && \
  ((ii) < 2 || torig[(ii) - 2] != torig[ii] || tph[(ii) - 2] >= DONE) && \
  ((ii) < 3 || torig[(ii) - 3] != torig[ii] || tph[(ii) - 3] >= DONE)
#else
#define FIRST_OF_ORIGIN(ii) 1
#endif

/* Transaction phases at the origin. */
#define IDLE 0   /* its next statement has not run */
#define RUN 1    /* the statement ran in the origin's database: check-in next */
#define MOD 2    /* checked in: the party's modify */
#define PREP 3   /* the complete: PREPARE at the party */
#define DONE 4   /* decided: committed */
#define RB 5     /* rolled back (or refused before its key) */

/* What a node's log holds of a sub-term. */
#define L_NONE 0
#define L_OPEN 1   /* check-in record (New), stored change, member's modify */
#define L_PREP 2   /* prepared at a member (ClusterSaved) */
#define L_COMM 3   /* committed (PartyCommited and after, applied) */
#define L_RB 4     /* rolled back (Rollback) */

/* ------------------------------------------------------------------- state */
byte torig[NX]; byte tnch[NX]; byte trow[NX * 2];   /* the configuration */

byte tph[NX];      /* phase */
byte tcur[NX];     /* the change under way */
byte tkey[NX];     /* key (term, sub-term) of its first change */
byte tparty[NX];   /* members, fixed at the first change */
byte tdrop[NX];    /* members dropped */
byte tans[NX];     /* members that answered the current step */
byte tneed[NX];    /* the count the rule expects (RULE_ALL, MEND7) */
byte told[NX * 2]; /* the value each statement read */
byte cseq[NX];     /* commit order: the decision's rank, 0 = none */
byte ncs;

byte up[NN]; byte lead[NN]; byte term[NN]; byte voted[NN]; byte cnt[NN];
byte leaderof[NT + 1];
byte maxterm;
byte downs;

byte val[NN * NR];      /* the row values in each node's database */
byte lockby[NN * NR];   /* tx + 1 holding the row's lock in the database */
byte lg[NN * NK];       /* what the log holds of each key */
byte rk[NN * NK];       /* the rows its records there name */
bit unc[NN * NK];       /* a rollback whose origin's word has not come */
byte applied[NN];       /* transactions committed in the node's database */
byte lack[NN];          /* transactions whose apply failed here (noted lacking) */
byte ended[NN * (NT + 1)];    /* TermEnds.ended + 1, 0 = none */
byte reported[NN * (NT + 1)]; /* TermEnds.last */
byte ktx[NK];           /* the transaction a key was handed to, + 1 */

/* scratch, not part of the state */
/* The action's parameters and scratch: every action sets them before use
   and leaves them 0 (RESET), so they add nothing to the states. */
byte i, n, m, L, v, w, o;
byte p, q, c, r, k, t, s, st, rm, lk, top, from, x, y, z;
byte nsilent, unsettled, decided, endp, answered, holders, party, need;
byte ok, refuse, quiet, endmoved;
#define RESET i = 0; n = 0; m = 0; L = 0; v = 0; w = 0; o = 0; p = 0; q = 0; c = 0; r = 0; k = 0; t = 0; \
  s = 0; st = 0; rm = 0; lk = 0; top = 0; from = 0; x = 0; y = 0; z = 0; nsilent = 0; unsettled = 0; \
  decided = 0; endp = 0; answered = 0; holders = 0; party = 0; need = 0; ok = 0; refuse = 0; quiet = 0; endmoved = 0

#define ORIGK(kk) torig[ktx[kk] - 1]
#define LG(nn, kk) lg[(nn) * NK + (kk)]
#define RK(nn, kk) rk[(nn) * NK + (kk)]
#define UNC(nn, kk) unc[(nn) * NK + (kk)]
#define VAL(nn, rr) val[(nn) * NR + (rr)]
#define LOCK(nn, rr) lockby[(nn) * NR + (rr)]
#define ROWS(ii) ((tnch[ii] > 1 -> (BIT(trow[(ii) * 2]) | BIT(trow[(ii) * 2 + 1])) : BIT(trow[(ii) * 2])))
#define FIN(st) ((st) == L_COMM || (st) == L_RB)

/* ------------------------------------------------------------- log helpers */

/* The completed mark of term tt at node nn (least_completed_subterm): every
   sub-term up to it finished there, a rollback included. */
inline mark(nn, tt, out) {
  out = 0;
  do
  :: out < NS && FIN(LG(nn, KEY(tt, out + 1))) -> out++
  :: else -> break
  od
}

/* The highest sub-term of term tt node nn holds a record of. */
inline highest(nn, tt, out) {
  out = NS;
  do
  :: out > 0 && LG(nn, KEY(tt, out)) == L_NONE -> out--
  :: else -> break
  od
}

/* ------------------------------------------------------- the order rule */

/* ask_peers_about for one sub-term kk: sets lk when it holds the change
   back. */
inline ask(nn, kk, rmask) {
  nsilent = 0; unsettled = 0; decided = 0;
  q = 0;
  do
  :: q < NN ->
     if
     :: q != nn && !decided ->
        if
        :: !up[q] -> nsilent++
        :: else ->
           answered = 1;
           if
           :: LG(q, kk) == L_COMM ->
              decided = 1;
              if :: (RK(q, kk) & rmask) -> lk = kk :: else fi
           :: LG(q, kk) == L_RB && ktx[kk] != 0 && ORIGK(kk) == q -> decided = 1
           :: LG(q, kk) != L_NONE && LG(q, kk) != L_COMM && !(LG(q, kk) == L_RB && ktx[kk] != 0 && ORIGK(kk) == q) -> unsettled = 1
           :: else
           fi
        fi
     :: else
     fi;
     q++
  :: else -> break
  od;
  if
  :: !decided && nsilent >= 2 -> lk = kk
  :: !decided && nsilent == 1 && unsettled -> lk = kk
  :: else
  fi
}

/* look_lower at node nn, then the peers for what it does not settle. */
inline judge(nn, kk, rmask) {
  st = LG(nn, kk);
  if
  :: st == L_COMM -> skip
  :: st == L_RB && !UNC(nn, kk) -> skip
  :: st == L_PREP -> if :: (RK(nn, kk) & rmask) -> lk = kk :: else fi
  :: else -> ask(nn, kk, rmask)
  fi
}

/* earlier_change_lacking (road/row_order.cpp) at node nn for a change keyed
   kk of the rows rmask: lk = a lower key that holds it back, 0 = none.
   own = 0: the earlier terms only (earlier_terms_only, the origin's
   judgement of its client's change), none of kk's own term. */
inline lacking(nn, kk, rmask, own) {
  lk = 0;
  t = 1;
  do
  :: t < KT(kk) && lk == 0 ->
     mark(nn, t, from);
     highest(nn, t, top);
     if :: reported[nn * (NT + 1) + t] > top -> top = reported[nn * (NT + 1) + t] :: else fi;
#ifdef MEND4
     if :: ended[nn * (NT + 1) + t] > top + 1 -> top = ended[nn * (NT + 1) + t] - 1 :: else fi;
#endif
     s = from + 1;
     do
     :: s <= top && lk == 0 -> judge(nn, KEY(t, s), rmask); s++
     :: else -> break
     od;
     /* the probe of the term's end */
     if
     :: lk == 0 && (ended[nn * (NT + 1) + t] == 0 || ended[nn * (NT + 1) + t] - 1 < top) ->
        answered = 0; endp = top;
        s = top + 1;
        do
        :: s <= NS && lk == 0 ->
           ask(nn, KEY(t, s), rmask);
           q = 0;
           do
           :: q < NN -> if :: q != nn && up[q] && LG(q, KEY(t, s)) != L_NONE -> endp = s :: else fi; q++
           :: else -> break
           od;
           s++
        :: else -> break
        od;
        if
        :: lk == 0 && answered && ended[nn * (NT + 1) + t] < endp + 1 ->
           ended[nn * (NT + 1) + t] = endp + 1; endmoved = 1
        :: else
        fi
     :: else
     fi;
     t++
  :: else -> break
  od;
  /* unconfirmed rollbacks below */
  x = 1;
  do
  :: x < kk && lk == 0 ->
     if :: KS(x) != 0 && (own || KT(x) < KT(kk)) && UNC(nn, x) && LG(nn, x) == L_RB -> judge(nn, x, rmask) :: else fi;
     x++
  :: else -> break
  od;
  /* the change's own term */
  if
  :: lk == 0 && own ->
     t = KT(kk);
     mark(nn, t, from);
     s = from + 1;
     do
     :: s < KS(kk) && lk == 0 -> judge(nn, KEY(t, s), rmask); s++
     :: else -> break
     od
  :: else
  fi
}

/* For (d): would the apply of ii at nn pass now, or after a second
   judgement (the first may move the kept end of a term)? The judgement's
   memory (TermEnds) is put back: looking changes nothing. */
byte saved[NT + 1];
inline APPLY_WOULD_PASS(nn, ii) {
  y = 0;
  do :: y <= NT -> saved[y] = ended[nn * (NT + 1) + y]; y++ :: else -> break od;
  if
  :: LG(nn, tkey[ii]) != L_PREP && (LOCK(nn, 0) == 0 || !(ROWS(ii) & 1)) && (LOCK(nn, 1) == 0 || !(ROWS(ii) & 2)) ->
     rm = ROWS(ii);
     lacking(nn, tkey[ii], rm, 1);
     if :: lk != 0 -> lacking(nn, tkey[ii], rm, 1) :: else fi;
     if
     :: lk == 0 && VAL(nn, trow[ii * 2]) == told[ii * 2] && (tnch[ii] == 1 || VAL(nn, trow[ii * 2 + 1]) == told[ii * 2 + 1]) ->
        quiet = 0
     :: else
     fi
  :: else
  fi;
  y = 0;
  do :: y <= NT -> ended[nn * (NT + 1) + y] = saved[y]; saved[y] = 0; y++ :: else -> break od
}

/* MEND9: node nn holds a change of the rows rmask, committed or prepared,
   keyed above kk. */
#ifdef MEND9
#define HIGHER_HELD(nn, kk, rmask) (HIGHER1(nn, kk, rmask, 0) || HIGHER1(nn, kk, rmask, 1) || HIGHER1(nn, kk, rmask, 2) || HIGHER1(nn, kk, rmask, 3))
#define HIGHER1(nn, kk, rmask, jj) ((jj) < NX && tkey[jj] > (kk) && (LG(nn, tkey[jj]) == L_COMM || LG(nn, tkey[jj]) == L_PREP) && (RK(nn, tkey[jj]) & (rmask)))
#else
#define HIGHER_HELD(nn, kk, rmask) 0
#endif

/* ------------------------------------------------------------- effects */

/* A transaction's changes committed in node nn's database (the origin's
   client commit, COMMIT PREPARED, the apply). Checks (b) and (c). */
inline commit_at(nn, ii) {
  assert(tph[ii] == DONE);                       /* (c) */
  z = 0;
  do
  :: z < NX ->
     if
     :: z != ii && cseq[z] != 0 && cseq[z] < cseq[ii] && (ROWS(z) & ROWS(ii)) && !(applied[nn] & BIT(z)) ->
        printf("ROW ORDER BROKEN at node %d: tx %d committed before tx %d and is not applied there\n", nn, z, ii);
        assert(false)                            /* (b) */
     :: else
     fi;
     z++
  :: else -> break
  od;
  VAL(nn, trow[ii * 2]) = 1 - told[ii * 2];
  if :: tnch[ii] > 1 -> VAL(nn, trow[ii * 2 + 1]) = 1 - told[ii * 2 + 1] :: else fi;
  applied[nn] = applied[nn] | BIT(ii);
  lack[nn] = lack[nn] & ~BIT(ii);
  LG(nn, tkey[ii]) = L_COMM;
  RK(nn, tkey[ii]) = RK(nn, tkey[ii]) | ROWS(ii);
  UNC(nn, tkey[ii]) = 0
}

/* The locks transaction ii holds in node nn's database go. */
inline unlock(nn, ii) {
  if :: LOCK(nn, 0) == ii + 1 -> LOCK(nn, 0) = 0 :: else fi;
  if :: LOCK(nn, 1) == ii + 1 -> LOCK(nn, 1) = 0 :: else fi
}

/* A member leaves the party (roll_back_members): its open transaction is
   rolled back; it logs a rollback it cannot tell from the transaction's. */
inline drop(ii, mm) {
  tdrop[ii] = tdrop[ii] | BIT(mm);
  unlock(mm, ii);
  if
  :: LG(mm, tkey[ii]) < L_COMM -> LG(mm, tkey[ii]) = L_RB; UNC(mm, tkey[ii]) = 1
  :: else
  fi
}

/* The rollback road: the party rolls back, the origin logs its decision. */
inline fail(ii) {
  tph[ii] = RB;
  z = 0;
  do
  :: z < NN ->
     unlock(z, ii);
     if
     :: tkey[ii] != 0 && (tparty[ii] & BIT(z)) && !(tdrop[ii] & BIT(z)) && LG(z, tkey[ii]) < L_COMM ->
        LG(z, tkey[ii]) = L_RB; UNC(z, tkey[ii]) = 1
     :: else
     fi;
     z++
  :: else -> break
  od;
  if
  :: tkey[ii] != 0 -> LG(torig[ii], tkey[ii]) = L_RB; UNC(torig[ii], tkey[ii]) = 0
  :: else
  fi
}

/* Does node nn present sub-term kk as held in its data version? */
#ifdef MEND3
#define PRESENTS(nn, kk) (LG(nn, kk) == L_COMM || (LG(nn, kk) == L_RB && !UNC(nn, kk)))
#else
#define PRESENTS(nn, kk) FIN(LG(nn, kk))
#endif

/* Has the leader ll let sub-term (tt, ss) go from its registry? */
#ifdef MEND2
inline released(ll, tt, ss, out) {
  /* below the lowest sub-term every node holds the outcome of */
  out = 1; y = 1;
  do
  :: y <= ss && out ->
     z = 0;
     do
     :: z < NN ->
        if
        :: !(LG(z, KEY(tt, y)) == L_COMM || (LG(z, KEY(tt, y)) == L_RB && !UNC(z, KEY(tt, y)))) -> out = 0
        :: else
        fi;
        z++
     :: else -> break
     od;
     y++
  :: else -> break
  od
}
#else
inline released(ll, tt, ss, out) {
  /* below its cluster-completed mark (release_below): a sub-term this node
     applied or rolled back counts at once; one it took part in (origin or
     member) once it is ClusterCommited, that is, once every node holds it */
  out = 1; y = 1;
  do
  :: y <= ss && out ->
     if
     :: !FIN(LG(ll, KEY(tt, y))) -> out = 0
     :: LG(ll, KEY(tt, y)) == L_COMM && ktx[KEY(tt, y)] != 0 && (ORIGK(KEY(tt, y)) == ll || (tparty[ktx[KEY(tt, y)] - 1] & ~tdrop[ktx[KEY(tt, y)] - 1] & BIT(ll))) ->
        z = 0;
        do
        :: z < NN -> if :: LG(z, KEY(tt, y)) != L_COMM -> out = 0 :: else fi; z++
        :: else -> break
        od
     :: else
     fi;
     y++
  :: else -> break
  od
}
#endif

/* The check-in (do_handle_checkin) of transaction ii's current change at
   leader ll: refuse = 1, or party / holders filled and the key given. */
inline checkin(ii, ll) {
  refuse = 0; holders = 0;
  r = trow[ii * 2 + tcur[ii]];
  rm = BIT(r);
#ifdef MEND1
  /* a leader that voted for a newer term hands out no key */
  if :: voted[ll] > term[ll] -> refuse = 1 :: else fi;
  /* a later change of a transaction begun in an older term */
  if :: tcur[ii] > 0 && KT(tkey[ii]) < term[ll] -> refuse = 1 :: else fi;
#endif
#ifdef MEND8
  c = 0; z = 0;
  do :: z < NN -> if :: voted[z] <= term[ll] -> c++ :: else fi; z++ :: else -> break od;
  if :: 2 * c <= NN -> refuse = 1 :: else fi;
#endif
  /* a later change: no transaction with a higher key changed the row first */
  if
  :: !refuse && tcur[ii] > 0 ->
     t = KT(tkey[ii]);
     do
     :: t <= NT && !refuse ->
        s = (t == KT(tkey[ii]) -> KS(tkey[ii]) + 1 : 1);
        do
        :: s <= NS && !refuse ->
           k = KEY(t, s);
           released(ll, t, s, ok);
           if
           :: LG(ll, k) != L_NONE && !ok && !(LG(ll, k) == L_RB && !UNC(ll, k)) && (RK(ll, k) & rm) -> refuse = 1
           :: else
           fi;
           s++
        :: else -> break
        od;
        t++
     :: else -> break
     od
  :: else
  fi;
  /* changes of the row not yet applied at the origin */
  o = torig[ii];
  /* the least term the origin lists */
  from = term[ll];
  t = 1;
  do
  :: t <= NT ->
     s = 1;
     do :: s <= NS -> if :: PRESENTS(o, KEY(t, s)) && t < from -> from = t :: else fi; s++ :: else -> break od;
     t++
  :: else -> break
  od;
  t = 1;
  do
  :: t <= NT && !refuse ->
     /* the first sub-term the origin lists of t, 0 = t not listed */
     mark(o, t, x);
     p = 1;
     if
     :: x == 0 ->
        s = 1;
        do :: s <= NS && x == 0 -> if :: PRESENTS(o, KEY(t, s)) -> x = s :: else fi; s++ :: else -> break od
     :: else
     fi;
     if
     :: x == 0 -> x = 1; p = 0
     :: else
     fi;
     mark(ll, t, y);
     if
     :: !p && t < from -> s = NS + 1   /* below the least term listed: not scanned */
     :: else -> s = (x < y + 1 -> x : y + 1)
     fi;
     do
     :: s <= NS && !refuse ->
        k = KEY(t, s);
        st = LG(ll, k);
        released(ll, t, s, ok);
        if
        :: st == L_NONE || ok -> skip
        :: ktx[k] != 0 && ORIGK(k) == o -> skip
        :: p && s >= x && PRESENTS(o, k) -> skip   /* listed */
        :: st == L_RB && !UNC(ll, k) -> skip
#ifdef MEND3
        /* `except`: the unconfirmed rollbacks under the origin's mark */
        :: s < x && FIN(st) && !(LG(o, k) == L_RB && UNC(o, k)) -> skip
#else
        :: s < x && FIN(st) -> skip
#endif
        :: else ->
           if
           :: (RK(ll, k) & rm) && st != L_RB -> refuse = 1
           :: (RK(ll, k) & rm) && st == L_RB -> holders = holders | BIT(ORIGK(k))
           :: else
           fi
        fi;
        s++
     :: else -> break
     od;
     t++
  :: else -> break
  od;
  /* the party */
  if
  :: !refuse && tcur[ii] == 0 ->
     party = 0; need = 1;
#ifdef RULE_ALL
     need = NN - 2;
#endif
     z = 0;
     do
     :: z < NN ->
        if :: (holders & BIT(z)) && z != o && (z != ll || (up[ll])) -> party = party | BIT(z) :: else fi;
        z++
     :: else -> break
     od;
     z = 0;
     do
     :: z < NN ->
        if
        :: need > 0 && (party & BIT(z)) -> need--
        :: else
        fi;
        z++
     :: else -> break
     od;
     z = 0;
     do
     :: z < NN ->
        if
        :: need > 0 && !(party & BIT(z)) && z != o && z != ll && up[z] -> party = party | BIT(z); need--
        :: else
        fi;
        z++
     :: else -> break
     od;
     if
     :: need > 0 && ll != o && !(party & BIT(ll)) -> party = party | BIT(ll); need--
     :: else
     fi;
     if :: need > 0 -> refuse = 1 :: else fi
  :: !refuse && tcur[ii] > 0 ->
     /* a holder outside the transaction's party fails the change */
     if :: (holders & ~(tparty[ii] & ~tdrop[ii])) -> refuse = 1 :: else fi
  :: else
  fi;
  /* the key */
  if
  :: !refuse && tcur[ii] == 0 ->
     highest(ll, term[ll], y);
     s = (cnt[ll] > y + 1 -> cnt[ll] : y + 1);
     if
     :: s > NS -> refuse = 1
     :: else ->
        k = KEY(term[ll], s);
        cnt[ll] = s + 1;
        assert(ktx[k] == 0);                     /* (a) */
        ktx[k] = ii + 1;
        tkey[ii] = k;
        tparty[ii] = party;
        z = 0; c = 0;
        do :: z < NN -> if :: (party & BIT(z)) -> c++ :: else fi; z++ :: else -> break od;
        tneed[ii] = c
     fi
  :: else
  fi;
  if
  :: !refuse ->
     if :: LG(ll, tkey[ii]) == L_NONE -> LG(ll, tkey[ii]) = L_OPEN :: else fi;
     RK(ll, tkey[ii]) = RK(ll, tkey[ii]) | rm
  :: else
  fi
}

/* --------------------------------------------------------------- actions */


active proctype road() {
  d_step {
    CONFIG;
    z = 0;
    do :: z < NN -> up[z] = 1; term[z] = 1; voted[z] = 1; z++ :: else -> break od;
    lead[0] = 1; leaderof[1] = 1; maxterm = 1; cnt[0] = 1;
#ifdef DOWN
    up[DOWN - 1] = 0;
#endif
    RESET
  };
  do
  /* The client's statement runs in the origin's database (the trigger, then
     cluster_save). The origin refuses a row it lacks a committed change of
     (lacking_change_of_row). */
  :: atomic {
       select(i : 0 .. NX - 1);
       d_step {
       o = torig[i]; r = trow[i * 2 + tcur[i]];
       if
       :: tph[i] == IDLE && up[o] && (LOCK(o, r) == 0 || LOCK(o, r) == i + 1) && FIRST_OF_ORIGIN(i) ->
          ok = 1; z = 0;
          do
          :: z < NX -> if :: (lack[o] & BIT(z)) && (ROWS(z) & BIT(r)) -> ok = 0 :: else fi; z++
          :: else -> break
          od;
          if
          :: ok ->
             told[i * 2 + tcur[i]] = VAL(o, r); LOCK(o, r) = i + 1; tph[i] = RUN;
             printf("client: tx %d at node %d changes row %d from %d\n", i, o, r, VAL(o, r))
          :: else ->
             printf("client: tx %d at node %d refused: the node lacks a committed change of row %d\n", i, o, r);
             fail(i)
          fi
       :: else
       fi;
       RESET
       }
     }
  /* send_checkin -> do_handle_checkin at the leader the origin follows (the
     leader of the origin's term), while that node leads. */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == RUN) -> w = 1 :: else -> select(L : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       o = torig[i];
       if
       :: tph[i] == RUN && up[o] && up[L] && lead[L] && leaderof[term[o]] == L + 1 ->
          checkin(i, L);
          if
          :: refuse ->
             printf("checkin: tx %d change %d refused at leader %d (term %d)\n", i, tcur[i], L, term[L]);
             fail(i)
          :: else ->
             tph[i] = MOD; tans[i] = 0;
             printf("checkin: tx %d change %d given %d.%d by leader %d, party %d\n", i, tcur[i], KT(tkey[i]), KS(tkey[i]), L, tparty[i]);
#ifdef MEND10
             /* save_to_party, before any member runs the change: the origin
                judges it against every earlier term to that term's end (the
                leader's scan read only its own log) */
             lacking(o, tkey[i], BIT(r), 0);
             if
             :: lk != 0 ->
                printf("save: origin %d lacks %d.%d of an earlier term: tx %d fails\n", o, KT(lk), KS(lk), i);
                fail(i)
             :: else
             fi
#endif
          fi
       :: else
       fi;
       fi;
       RESET
       }
     }
  /* do_handle_modify at a member: the order rule, then the statement. */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == MOD) -> w = 1 :: else -> select(m : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       r = trow[i * 2 + tcur[i]];
       if
       :: tph[i] == MOD && (tparty[i] & BIT(m)) && !((tdrop[i] | tans[i]) & BIT(m)) && up[m] && (LOCK(m, r) == 0 || LOCK(m, r) == i + 1) ->
          endmoved = 0;
          lacking(m, tkey[i], BIT(r), 1);
          if
          :: lk != 0 ->
             printf("modify: node %d refuses tx %d (%d.%d lacking): dropped\n", m, i, KT(lk), KS(lk));
             drop(i, m)
#ifdef MEND9
          :: lk == 0 && HIGHER_HELD(m, tkey[i], BIT(r)) ->
             printf("modify: node %d refuses tx %d (%d.%d): a higher key changed the row here: dropped\n", m, i, KT(tkey[i]), KS(tkey[i]));
             drop(i, m)
#endif
          :: lk == 0 && VAL(m, r) != told[i * 2 + tcur[i]] ->
             printf("modify: tx %d matched no row at node %d\n", i, m);
             fail(i)
          :: else ->
             LOCK(m, r) = i + 1;
             if :: LG(m, tkey[i]) == L_NONE -> LG(m, tkey[i]) = L_OPEN :: else fi;
             RK(m, tkey[i]) = RK(m, tkey[i]) | BIT(r);
             tans[i] = tans[i] | BIT(m);
             printf("modify: node %d runs tx %d change %d\n", m, i, tcur[i])
          fi
       :: else
       fi;
       fi;
       RESET
       }
     }
  /* A member's answer is late or lost: the origin drops it (save_to_party). */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == MOD) -> w = 1 :: else -> select(m : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       if
       :: tph[i] == MOD && (tparty[i] & BIT(m)) && !((tdrop[i] | tans[i]) & BIT(m)) ->
          printf("modify: node %d late for tx %d: dropped\n", m, i);
          drop(i, m)
       :: else
       fi;
       fi;
       RESET
       }
     }
  /* The origin has every member's answer and its own store: next statement,
     or the complete. */
  :: atomic {
       select(i : 0 .. NX - 1);
       d_step {
       o = torig[i];
       if
       :: tph[i] == MOD && up[o] && ((tans[i] | tdrop[i]) & tparty[i]) == tparty[i] && HIGHER_HELD(o, tkey[i], BIT(trow[i * 2 + tcur[i]])) ->
          printf("store: origin %d refuses tx %d (%d.%d): a higher key changed the row here\n", o, i, KT(tkey[i]), KS(tkey[i]));
          fail(i)
       :: tph[i] == MOD && up[o] && ((tans[i] | tdrop[i]) & tparty[i]) == tparty[i] ->
          if :: LG(o, tkey[i]) == L_NONE -> LG(o, tkey[i]) = L_OPEN :: else fi;
          RK(o, tkey[i]) = RK(o, tkey[i]) | BIT(trow[i * 2 + tcur[i]]);
          tans[i] = 0;
          if
          :: tcur[i] + 1 < tnch[i] -> tcur[i]++; tph[i] = IDLE
          :: else -> tph[i] = PREP
          fi
       :: else
       fi;
       RESET
       }
     }
  /* cluster_complete: PREPARE at a member (do_handle_complete). */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == PREP) -> w = 1 :: else -> select(m : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       if
       :: tph[i] == PREP && (tparty[i] & BIT(m)) && !((tdrop[i] | tans[i]) & BIT(m)) && up[m] ->
          if
          :: LOCK(m, trow[i * 2]) == i + 1 && (tnch[i] == 1 || LOCK(m, trow[i * 2 + 1]) == i + 1) ->
             LG(m, tkey[i]) = L_PREP; tans[i] = tans[i] | BIT(m);
             printf("prepare: node %d prepares tx %d\n", m, i)
          :: else ->
             printf("prepare: node %d lost tx %d's open transaction\n", m, i);
             fail(i)
          fi
       :: else
       fi;
       fi;
       RESET
       }
     }
  /* The origin's decision (cluster_complete): commit once the rule's count
     prepared; the client commits in the origin's database. */
  :: atomic {
       select(i : 0 .. NX - 1);
       d_step {
       o = torig[i];
       if
       :: tph[i] == PREP && up[o] && ((tans[i] | tdrop[i]) & tparty[i]) == tparty[i] ->
          z = 0; c = 0;
          do :: z < NN -> if :: (tans[i] & BIT(z)) -> c++ :: else fi; z++ :: else -> break od;
#ifdef RULE_ALL
#ifdef MEND7
          need = tneed[i];
#else
          /* counted after the drops */
          z = 0; need = 0;
          do :: z < NN -> if :: (tparty[i] & ~tdrop[i] & BIT(z)) -> need++ :: else fi; z++ :: else -> break od;
#endif
#else
          need = 1;
#endif
          if
          :: c >= need ->
             tph[i] = DONE; ncs++; cseq[i] = ncs;
             printf("decide: tx %d (%d.%d) commits, rank %d\n", i, KT(tkey[i]), KS(tkey[i]), ncs);
             commit_at(o, i);
             unlock(o, i)
          :: else ->
             printf("decide: tx %d rolls back (%d prepared of %d)\n", i, c, need);
             fail(i)
          fi
       :: else
       fi;
       RESET
       }
     }
  /* A PREPARE fails or times out before the decision. */
  :: atomic {
       select(i : 0 .. NX - 1);
       d_step {
       if
       :: tph[i] == PREP && ((tans[i] | tdrop[i]) & tparty[i]) != tparty[i] ->
          printf("prepare: tx %d fails\n", i);
          fail(i)
       :: else
       fi;
       RESET
       }
     }
  /* COMMIT PREPARED at a member (the origin's call, or its outcome round). */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == DONE) -> w = 1 :: else -> select(m : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       if
       :: tph[i] == DONE && up[m] && LG(m, tkey[i]) == L_PREP && !(applied[m] & BIT(i)) ->
          printf("commit: node %d commits tx %d\n", m, i);
          commit_at(m, i);
          unlock(m, i)
       :: else
       fi;
       fi;
       RESET
       }
     }
  /* The apply at another node (apply_task, or the catch-up's fetch from a
     peer): do_handle_apply asks the order rule, then the statements. */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == DONE) -> w = 1 :: else -> select(n : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       ok = 0;
       z = 0;
       do :: z < NN -> if :: up[z] && (applied[z] & BIT(i)) -> ok = 1 :: else fi; z++ :: else -> break od;
       if
       :: tph[i] == DONE && ok && up[n] && !(applied[n] & BIT(i)) && LG(n, tkey[i]) != L_PREP && (LOCK(n, 0) == 0 || !(ROWS(i) & 1)) && (LOCK(n, 1) == 0 || !(ROWS(i) & 2)) ->
          endmoved = 0;
          rm = ROWS(i);
          lacking(n, tkey[i], rm, 1);
          if
          :: lk != 0 ->
             if
             :: !(lack[n] & BIT(i)) -> printf("apply: node %d holds tx %d back (%d.%d lacking)\n", n, i, KT(lk), KS(lk))
             :: else
             fi;
             lack[n] = lack[n] | BIT(i);
          :: lk == 0 && (VAL(n, trow[i * 2]) != told[i * 2] || (tnch[i] > 1 && VAL(n, trow[i * 2 + 1]) != told[i * 2 + 1])) ->
             if
             :: !(lack[n] & BIT(i)) -> printf("apply: tx %d matched no row at node %d\n", i, n)
             :: else
             fi;
             lack[n] = lack[n] | BIT(i);
          :: else ->
             printf("apply: node %d applies tx %d (%d.%d)\n", n, i, KT(tkey[i]), KS(tkey[i]));
             commit_at(n, i)
          fi
       :: else
       fi;
       fi;
       RESET
       }
     }
  /* The origin's announcement of a rollback reaches a node (or its watch
     asks the origin): the rollback is confirmed there. */
  :: atomic {
       select(i : 0 .. NX - 1);
       if :: !(tph[i] == RB && tkey[i] != 0) -> w = 1 :: else -> select(n : 0 .. NN - 1); fi;
       d_step {
       if :: w -> skip :: else ->
       if
       :: tph[i] == RB && tkey[i] != 0 && up[n] && n != torig[i] && (LG(n, tkey[i]) == L_NONE || LG(n, tkey[i]) == L_OPEN || (LG(n, tkey[i]) == L_RB && UNC(n, tkey[i]))) ->
          LG(n, tkey[i]) = L_RB; UNC(n, tkey[i]) = 0
       :: else
       fi;
       fi;
       RESET
       }
     }
#if ELECT
  /* An election of term maxterm + 1 (election_step, do_handle_election):
     a candidate and a majority's votes. The others learn it later. */
  :: atomic {
       select(n : 0 .. NN - 1);
       select(m : 0 .. NN - 1);
#if NN == 4
       select(v : 0 .. NN - 1);
#else
       v = m;
#endif
       d_step {
       if
       :: maxterm < NT && n != m && n != v && (NN == 3 || m != v) && up[n] && up[m] && up[v] && STANDS(n) ->
          maxterm++;
          voted[n] = maxterm; voted[m] = maxterm; voted[v] = maxterm;
          term[n] = maxterm; lead[n] = 1; cnt[n] = 0; leaderof[maxterm] = n + 1;
          printf("elect: node %d leads term %d (votes of %d, %d)\n", n, maxterm, m, v)
       :: else
       fi;
       RESET
       }
     }
#endif
  /* A node learns the newer term (confirmation, or the ping loop): a deposed
     leader drops itself. */
  :: atomic {
       select(n : 0 .. NN - 1);
       d_step {
       if
       :: up[n] && term[n] < maxterm ->
          term[n] = maxterm; lead[n] = (leaderof[maxterm] == n + 1);
          printf("learn: node %d in term %d\n", n, maxterm)
       :: else
       fi;
       RESET
       }
     }
#ifdef PING
  /* A ping round tells a node the highest sub-term a peer names of an
     earlier term (TermEnds.last); a peer holding the term whole names it
     not. */
  :: atomic {
       select(n : 0 .. NN - 1);
       select(m : 0 .. NN - 1);
       select(w : 1 .. NT);
       d_step {
       if
       :: up[n] && up[m] && n != m ->
          mark(m, w, x); highest(m, w, y);
          if
          :: y > x && reported[n * (NT + 1) + w] < y -> reported[n * (NT + 1) + w] = y
          :: else
          fi
       :: else
       fi;
       RESET
       }
     }
#endif
  /* A node stops: memory lost, log and database kept (its open, unprepared
     transactions end with their sessions). Not while it is the origin of a
     transaction under way. */
  :: atomic {
       select(n : 0 .. NN - 1);
       d_step {
       ok = (downs < MAXDOWN && up[n]);
       z = 0;
       do :: z < NX -> if :: torig[z] == n && ((tph[z] >= RUN && tph[z] <= PREP) || (tph[z] == IDLE && tcur[z] > 0)) -> ok = 0 :: else fi; z++ :: else -> break od;
       if
       :: ok ->
          up[n] = 0; downs++; lead[n] = 0; cnt[n] = 0;
          z = 0;
          do
          :: z < NX -> if :: torig[z] != n && tkey[z] != 0 && LG(n, tkey[z]) == L_OPEN -> unlock(n, z) :: else fi; z++
          :: else -> break
          od;
          printf("stop: node %d\n", n)
       :: else
       fi;
       RESET
       }
     }
  /* It starts again (load_wals, note_rollbacks_in_log): every rollback of
     its log not its own counts as unconfirmed. */
  :: atomic {
       select(n : 0 .. NN - 1);
       d_step {
       if
       :: !up[n] ->
          up[n] = 1;
          k = 0;
          do
          :: k < NK -> if :: LG(n, k) == L_RB && ktx[k] != 0 && ORIGK(k) != n -> UNC(n, k) = 1 :: else fi; k++
          :: else -> break
          od;
          t = 0;
          do :: t <= NT -> ended[n * (NT + 1) + t] = 0; reported[n * (NT + 1) + t] = 0; t++ :: else -> break od;
          lack[n] = 0;
          printf("start: node %d\n", n)
       :: else
       fi;
       RESET
       }
     }
  /* (d): quiet, every node up: every node holds every committed
     transaction and the same rows. */
  :: d_step {
       quiet = 1;
       z = 0;
       do :: z < NN -> if :: !up[z] -> quiet = 0 :: else fi; z++ :: else -> break od;
       i = 0;
       do
       :: i < NX && quiet ->
          if :: tph[i] != DONE && tph[i] != RB -> quiet = 0 :: else fi;
          if :: tph[i] == IDLE && (LOCK(torig[i], trow[i * 2 + tcur[i]]) == 0) -> quiet = 0 :: else fi;
          n = 0;
          do
          :: n < NN && quiet ->
             if
             :: tph[i] == DONE && LG(n, tkey[i]) == L_PREP -> quiet = 0
             :: tph[i] == RB && n != torig[i] && (LG(n, tkey[i]) == L_NONE || LG(n, tkey[i]) == L_OPEN || (LG(n, tkey[i]) == L_RB && UNC(n, tkey[i]))) -> quiet = 0
             :: tph[i] == DONE && !(applied[n] & BIT(i)) -> APPLY_WOULD_PASS(n, i)
             :: else
             fi;
             n++
          :: else -> break
          od;
          i++
       :: else -> break
       od;
       if
       :: quiet ->
          i = 0;
          do
          :: i < NX ->
             n = 0;
             do
             :: n < NN ->
                if
                :: tph[i] == DONE && !(applied[n] & BIT(i)) ->
                   printf("QUIET, APART: node %d never holds tx %d\n", n, i);
                   assert(false)                 /* (d) */
                :: else
                fi;
                n++
             :: else -> break
             od;
             i++
          :: else -> break
          od
       :: else
       fi;
       RESET
     }
  od
}
