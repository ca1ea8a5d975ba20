// korva demo: the whole system in one session. EMPTY
