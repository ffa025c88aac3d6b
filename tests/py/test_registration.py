"""The module's namespace: every name in its registration order."""
import _vantrel

CORE = ['Side', 'OrderSide', 'OrderType', 'TimeInForce', 'OrderStatus', 'AlertLevel', 'AssetClass', 'OptionType', 'Market', 'Quote', 'RiskConfig', 'OrderRequest', 'Order', 'Position', 'Fill', 'EngineStatus', 'TriggerType', 'ContingentOrder', 'FeedSnapshot', 'FeedMetrics', 'OrderbookSnapshot', 'Outcome', 'Event', 'ParityResult', 'ArbitrageOpportunity', 'EventArbitrageOpportunity', 'ParityArbitrageOpportunity', 'LatencyArbOpportunity', 'cointegration_test', 'spread_zscore', 'Engine']

# (registration step, names it adds in order)
STEPS = [
    ('kelly_sizing', ['kelly', 'kelly_no', 'fractional_kelly', 'kelly_size', 'multi_kelly', 'liquidity_adjusted_kelly', 'edge', 'yield_adjusted_kelly', 'opportunity_cost', 'breakeven_edge', 'yield_adjusted_kelly_size']),
    ('signal', ['combine_signals', 'ema', 'zscore', 'decay_weight']),
    ('mm', ['reservation_price', 'optimal_spread', 'competitive_spread', 'mm_size', 'estimate_volatility', 'parkinson_vol', 'garman_klass_vol', 'yang_zhang_vol', 'ewma_vol', 'rolling_vol', 'toxicity_adjusted_spread']),
    ('simulation', ['SimPosition', 'SimulationResult', 'monte_carlo']),
    ('analytics', ['CalibrationResult', 'EdgeDecayResult', 'calibration_curve', 'log_loss', 'edge_decay']),
    ('data_fetcher', ['HistoricalTrade', 'OHLCBar', 'fetch_polymarket_prices', 'fetch_polymarket_trades', 'fetch_kalshi_book', 'fetch_polymarket_book', 'fetch_kalshi_market']),
    ('collector', ['CollectorConfig', 'CollectorStatus', 'Collector']),
    ('markov', ['MarkovRegimeModel', 'prices_to_returns']),
    ('quant', ['shannon_entropy', 'joint_entropy', 'kl_divergence', 'mutual_information', 'transfer_entropy', 'kyles_lambda', 'amihud_ratio', 'roll_spread', 'effective_spread', 'realized_spread', 'lob_imbalance', 'weighted_mid', 'cornish_fisher_var', 'cornish_fisher_cvar', 'prediction_greeks', 'PredictionGreeks', 'information_coefficient', 'signal_half_life', 'hurst_exponent', 'variance_ratio', 'deflated_sharpe', 'bonferroni_threshold', 'benjamini_hochberg', 'VpinDetector', 'CusumDetector', 'OfiTracker', 'HawkesProcess', 'ledoit_wolf_shrinkage']),
    ('bars', ['Bar', 'tick_bars', 'volume_bars', 'dollar_bars', 'tick_imbalance_bars', 'volume_imbalance_bars', 'tick_run_bars', 'volume_run_bars']),
    ('labeling', ['BarrierLabel', 'get_daily_vol', 'cusum_filter', 'triple_barrier_labels', 'meta_labels', 'drop_labels']),
    ('fracdiff', ['frac_diff_weights', 'frac_diff_ffd', 'frac_diff_expanding', 'adf_statistic', 'min_frac_diff']),
    ('hrp', ['HRPResult', 'DenoisedCov', 'hrp_weights', 'denoise_covariance', 'detone_covariance']),
    ('rewards', ['RewardConfig', 'RewardMarket', 'fetch_reward_markets']),
    ('kalman', ['KalmanFilter', 'UnscentedKF']),
    ('particle_filter', ['ParticleFilter', 'PFState']),
    ('bocpd', ['BocpdDetector', 'BocpdResult']),
    ('lead_lag', ['LeadLagResult', 'GrangerResult', 'LeadLagNetwork', 'hayashi_yoshida', 'cross_correlation_lags', 'granger_causality', 'lead_lag_network']),
    ('graph_analysis', ['GraphNode', 'GraphEdge', 'Community', 'MarketGraph', 'build_correlation_graph', 'minimum_spanning_tree', 'detect_communities', 'contagion_risk']),
    ('garleanu_pedersen', ['GPTrajectory', 'gp_urgency', 'gp_optimal_trajectory', 'gp_execution_cost']),
    ('almgren_chriss', ['ACTrajectory', 'ac_kappa', 'ac_optimal_schedule', 'ac_efficient_frontier']),
    ('queue_model', ['QueueModel', 'FillProbResult', 'queue_fill_prob']),
    ('copula', ['CopulaFamily', 'CopulaFit', 'fit_copula', 'best_copula', 'copula_sample', 'copula_cdf', 'rank_transform']),
    ('vine_copula', ['VineType', 'PairCopula', 'VineCopulaResult', 'fit_vine', 'vine_sample', 'vine_tail_risk']),
    ('cross_impact', ['CrossImpactMatrix', 'CrossImpactEstimator', 'estimate_cross_impact']),
    ('entropy_pool', ['EntropyPoolResult', 'ViewConstraint', 'entropy_pool', 'posterior_mean', 'posterior_covariance']),
    ('robust_portfolio', ['RobustPortfolioResult', 'robust_optimize', 'worst_case_return', 'robust_efficient_frontier']),
    ('optimal_stop', ['StopPolicy', 'longstaff_schwartz', 'should_exit', 'generate_gbm_paths']),
    ('acd', ['AcdState', 'AcdModel', 'acd_log_likelihood', 'fit_acd']),
    ('elastic_net', ['ElasticNetResult', 'elastic_net_fit', 'elastic_net_predict', 'lasso_fit', 'ridge_fit', 'elastic_net_cv']),
    ('invariance', ['InvarianceResult', 'trading_activity', 'invariant_bet_size', 'kyle_obizhaeva_impact', 'is_informed_trade', 'invariance_analysis']),
    ('vol_signature', ['SignaturePlot', 'volatility_signature', 'two_scale_realized_vol', 'noise_variance_estimate', 'optimal_sampling_frequency']),
    ('char_pricing', ['PricingModel', 'HestonParams', 'MertonParams', 'VGParams', 'BinaryPrice', 'binary_price_heston', 'binary_price_merton', 'binary_price_vg', 'implied_vol_from_binary']),
    ('hjb_mm', ['HJBConfig', 'HJBSolution', 'HJBQuote', 'solve_hjb', 'hjb_quote', 'hjb_arrival_rate']),
    ('hedge', ['hedge_ratio_ols', 'rolling_correlation', 'hedge_effectiveness', 'basis_risk', 'optimal_hedge_size', 'compute_hedge_sensitivities', 'multi_ticker_hedge', 'hedge_scenario', 'HedgeSensitivities', 'MultiHedgeResult', 'ScenarioOutcome', 'HedgeCostTracker']),
    ('index', ['WeightingMethod', 'IndexWeight', 'IndexLevel', 'IndexRebalanceAction', 'IndexArbSignal', 'compute_index_level', 'compute_weights_equal', 'compute_weights_inverse_vol', 'compute_weights_liquidity', 'rebalance_weights', 'index_tracking_error', 'index_arb_signal']),
    ('correlation_regime', ['CorrelationEntry', 'RegimeShiftResult', 'ContagionAlert', 'DecorrelationResult', 'live_correlation_matrix', 'detect_regime_shift', 'contagion_score', 'find_decorrelated', 'incremental_correlation_update']),
    ('portable_alpha', ['FactorExposure', 'AlphaDecomposition', 'NeutralityTarget', 'NeutralityAdjustment', 'beta_decompose', 'compute_factor_exposures', 'neutrality_adjustment', 'incremental_beta_update']),
    ('triggers', ['TriggerCondition', 'TriggerActionType', 'TriggerRule', 'TriggerResult', 'evaluate_trigger', 'create_trigger']),
    ('options_overlay', ['SyntheticOption', 'VolSurfacePoint', 'TermStructurePoint', 'SpreadStrategy', 'build_options_chain', 'vol_surface', 'term_structure', 'synthetic_butterfly', 'synthetic_straddle', 'calendar_spread_legs']),
    ('liquidity_agg', ['AggregatedLevel', 'AggregatedBook', 'SmartRouteDecision', 'VenueMapping', 'aggregate_books', 'smart_route', 'best_venue', 'merged_mid_price']),
    ('multi_leg', ['FillPolicy', 'LegStatus', 'Leg', 'LegResult', 'MultiLegResult', 'validate_legs', 'aggregate_leg_risk', 'build_mock_result']),
    ('evolution', ['SelectionMethod', 'MigrationTopology', 'ObjectiveDirection', 'EvolutionConfig', 'Individual', 'ParamBound', 'EvolutionResult', 'GenerationStats', 'ConvergenceState', 'AdaptiveMutationState', 'IslandConfig', 'NsgaIndividual', 'NsgaResult', 'tournament_select', 'uniform_select', 'roulette_select', 'rank_select', 'ucb1_select', 'epsilon_greedy_select', 'gaussian_mutate', 'uniform_crossover', 'init_population', 'non_dominated_sort', 'crowding_distance_assign', 'nsga2_select', 'pareto_front', 'island_migrate', 'island_selection_methods', 'check_convergence', 'adapt_mutation_sigma', 'population_diversity', 'compute_generation_stats']),
    ('adversarial', ['AdversaryType', 'AdversaryConfig', 'AdversaryAction', 'SimulationMetrics', 'AdversarialResult', 'whale_action', 'front_runner_action', 'spoofing_action', 'liquidity_drainer_action', 'compute_simulation_metrics', 'vulnerability_score']),
    ('bootstrap', ['BootstrapResult', 'BootstrapHypothesisResult', 'JackknifeResult', 'bootstrap_mean', 'bootstrap_sharpe', 'bootstrap_var', 'bootstrap_correlation', 'bootstrap_edge', 'block_bootstrap', 'circular_block_bootstrap', 'stationary_bootstrap', 'bootstrap_hypothesis_test', 'bootstrap_prediction_interval', 'jackknife_bias']),
    ('logit', ['LogitGreeks', 'LogitPnlAttribution', 'logit', 'sigmoid', 'sigmoid_prime', 'sigmoid_double_prime', 'logit_reservation_price', 'logit_optimal_spread', 'logit_greeks', 'logit_pnl_decompose']),
    ('belief_vol_surface', ['BeliefVolSurface']),
    ('breeden_litzenberger', ['RiskNeutralDensity', 'CrossAssetEdge', 'risk_neutral_density', 'implied_probability_above', 'implied_probability_below', 'implied_probability_between', 'cross_asset_edge', 'risk_premium_adjustment']),
    ('hive', ['AutonomyMode', 'AgentLifecycle', 'SpawnSource', 'PheromoneChannel', 'Severity', 'StrategyArchetype', 'DecisionType', 'HiveEventType', 'ChannelConfig', 'MarketPheromones', 'HiveConfig', 'StrategyGenome', 'HiveAgent', 'CriticalityReport', 'HiveDecision', 'ConsensusView', 'InternalMarket', 'ImprintAction', 'Incident', 'SwarmStatus', 'ExecutionSlice', 'ExecutionPlan', 'CausalEdge', 'CausalGraph', 'PheromoneField', 'ReputationSystem', 'ConsensusEngine', 'CriticalityMonitor', 'SelfImpactModel', 'ImprintSystem', 'CausalEngine', 'MAPElitesArchive', 'MetamorphicExecutor', 'AutonomyController', 'KillChain', 'AgentFactory', 'SwarmCoordinator']),
]

EXPECTED = CORE + [name for _, names in STEPS for name in names]


def test_expected_table_is_complete():
    assert len(EXPECTED) == 415 and len(set(EXPECTED)) == 415
    assert EXPECTED[0] == "Side" and EXPECTED[5] == "AlertLevel" and EXPECTED[6] == "AssetClass"
    assert EXPECTED[EXPECTED.index("LatencyArbOpportunity") + 1:][:3] == ["cointegration_test", "spread_zscore", "Engine"]
    assert EXPECTED[31] == "kelly" and EXPECTED[-1] == "SwarmCoordinator"


def test_all_follows_registration_order():
    # Modules not built yet register nothing; what is registered keeps its place.
    present = [n for n in EXPECTED if hasattr(_vantrel, n)]
    assert _vantrel.__all__ == present
    assert set(_vantrel.__all__) <= set(EXPECTED)


def test_classes_and_functions_by_kind():
    # Classes are CamelCase and functions snake_case, so the kind of every name in
    # the full table is known; what is registered must be of that kind.
    import types
    assert sum(n[0].isupper() for n in EXPECTED) == 188 and sum(n[0].islower() for n in EXPECTED) == 227
    for n in _vantrel.__all__:
        obj = getattr(_vantrel, n)
        if n[0].isupper():
            assert isinstance(obj, type), n
        else:
            assert isinstance(obj, types.BuiltinFunctionType) and obj.__self__ is _vantrel, n
